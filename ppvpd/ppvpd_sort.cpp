// SPDX-License-Identifier: BSD-3-Clause
// Sorting: the C library's merge sort, step for step, in a lent buffer.
#include "ppvpd_sort.h"

#include <cstddef>
#include <cstring>

namespace ppvpd {
namespace {

// The merge buffer the static sort uses, how many records it holds, and who lent it.
ResultPPVPD *g_merge_buffer = nullptr;
int32_t g_merge_capacity = 0;
const Kv_PPVPD *g_merge_owner = nullptr;

bool in_order(const ResultPPVPD *a, const ResultPPVPD *b) { return Kv_PPVPD::qsortCmpFunc(a, b) <= 0; }

// Top-down, the first half n / 2 records long, ties taken from the first
// half: glibc's qsort whenever it gets its buffer. Making the same
// comparisons in the same order, it gives the same order even for a
// comparison that is no ordering (NaN scores).
void merge_sort(ResultPPVPD *b, std::size_t n, ResultPPVPD *tmp) {
  if (n <= 1) return;
  std::size_t n1 = n / 2, n2 = n - n1;
  ResultPPVPD *b1 = b, *b2 = b + n1;
  merge_sort(b1, n1, tmp);
  merge_sort(b2, n2, tmp);
  ResultPPVPD *t = tmp;
  while (n1 > 0 && n2 > 0) {
    if (in_order(b1, b2)) {
      *t++ = *b1++;
      --n1;
    } else {
      *t++ = *b2++;
      --n2;
    }
  }
  if (n1 > 0) std::memcpy(t, b1, n1 * sizeof(ResultPPVPD));
  std::memcpy(b, tmp, (n - n2) * sizeof(ResultPPVPD));
}

// The same comparisons without a buffer: a record taken from the second half
// is rotated in front of what is left of the first. Quadratic moves; only for
// tables larger than any set-up prepared for.
void merge_sort_in_place(ResultPPVPD *b, std::size_t n) {
  if (n <= 1) return;
  std::size_t n1 = n / 2, n2 = n - n1;
  ResultPPVPD *b1 = b, *b2 = b + n1;
  merge_sort_in_place(b1, n1);
  merge_sort_in_place(b2, n2);
  while (n1 > 0 && n2 > 0) {
    if (in_order(b1, b2)) {
      ++b1;
      --n1;
    } else {
      const ResultPPVPD taken = *b2;
      std::memmove(b1 + 1, b1, n1 * sizeof(ResultPPVPD));
      *b1++ = taken;
      ++b2;
      --n2;
    }
  }
}

}  // namespace

void lend_merge_buffer(const Kv_PPVPD *owner, ResultPPVPD *buffer, int32_t capacity) {
  g_merge_buffer = buffer;
  g_merge_capacity = capacity;
  g_merge_owner = owner;
}

void take_back_merge_buffer(const Kv_PPVPD *owner) {
  if (g_merge_owner != owner) return;
  g_merge_buffer = nullptr;
  g_merge_capacity = 0;
  g_merge_owner = nullptr;
}

}  // namespace ppvpd

// Stable, in the order glibc's qsort gives, and without allocating: the
// merge buffer comes from set-up.
void Kv_PPVPD::qsortBox(ResultPPVPD *table, int count) {
  if (count <= 1) return;
  const std::size_t n = static_cast<std::size_t>(count);
  if (ppvpd::g_merge_buffer != nullptr && count <= ppvpd::g_merge_capacity)
    ppvpd::merge_sort(table, n, ppvpd::g_merge_buffer);
  else
    ppvpd::merge_sort_in_place(table, n);
}

int Kv_PPVPD::qsortCmpFunc(const void *a, const void *b) {
  const float sa = static_cast<const ResultPPVPD *>(a)->score;
  const float sb = static_cast<const ResultPPVPD *>(b)->score;
  if (sa == sb) return 0;
  return sa < sb ? 1 : -1;
}
