// SPDX-License-Identifier: BSD-3-Clause
// The sort order against slow references: the C library's qsort (or a stable
// sort), with the set-up's merge buffer and without it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "owned_postproc.h"
#include "ppvpd_internal.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<ResultPPVPD> scored(std::mt19937 &rng, int n, int distinct, bool with_nan) {
  std::vector<ResultPPVPD> t(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    float s = static_cast<float>(rng() % static_cast<uint32_t>(distinct)) * 0.25f - 1.0f;
    if (with_nan && rng() % 7 == 0) s = kNaN;
    t[static_cast<size_t>(i)] = {static_cast<float>(i), 0, 0, 0, s, 1};  // x1 tells records apart
  }
  return t;
}

bool same_bytes(const std::vector<ResultPPVPD> &a, const std::vector<ResultPPVPD> &b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(ResultPPVPD)) == 0);
}

// Equal scores keep their input order, whether the sort has its buffer (the
// 64 x 64 set-up lends 84 records) or not.
TEST(Sorting, StableByDescendingScore) {
  Owned p = make_ready(64, 64);
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 5, 42, 43, 84, 85, 700, 2000}) {
    for (int distinct : {1, 3, 50}) {
      std::vector<ResultPPVPD> t = scored(rng, n, distinct, false), want = t;
      std::stable_sort(want.begin(), want.end(),
                       [](const ResultPPVPD &a, const ResultPPVPD &b) { return a.score > b.score; });
      Kv_PPVPD::qsortBox(t.data(), n);
      EXPECT_TRUE(same_bytes(t, want)) << n << " records, " << distinct << " scores";
    }
  }
}

#if defined(__GLIBC__)
// The same order as glibc's qsort, NaN scores (which the comparison does not
// order) included.
TEST(Sorting, SameOrderAsGlibcQsort) {
  Owned p = make_ready(64, 64);
  std::mt19937 rng(12);
  for (int n : {2, 3, 17, 42, 43, 84, 85, 300, 2000}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<ResultPPVPD> t = scored(rng, n, 1 + round * 5, round % 2 == 1), want = t;
      std::qsort(want.data(), want.size(), sizeof(ResultPPVPD), Kv_PPVPD::qsortCmpFunc);
      Kv_PPVPD::qsortBox(t.data(), n);
      EXPECT_TRUE(same_bytes(t, want)) << n << " records, round " << round;
    }
  }
}
#endif

}  // namespace
