// SPDX-License-Identifier: BSD-3-Clause
// A post-processor made by get_ppvpd and released when the test is done, with
// its table, as DB_PPVPD_init leaves it.
#ifndef NN_TESTS_PPVPD_OWNED_POSTPROC_H
#define NN_TESTS_PPVPD_OWNED_POSTPROC_H

#include <memory>

#include <gtest/gtest.h>

#include "ppvpd_internal.h"

struct Released {
  void operator()(PPVD_TOP *p) const { release_ppvpd(p); }
};
using Owned = std::unique_ptr<PPVD_TOP, Released>;

inline Owned make_ready(int width, int height) {
  Owned p(get_ppvpd(width, height));
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(p->init(), 0);
  return p;
}

inline Kv_PPVPD &kv(const Owned &p) { return *static_cast<Kv_PPVPD *>(p.get()); }

#endif  // NN_TESTS_PPVPD_OWNED_POSTPROC_H
