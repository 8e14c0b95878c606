// SPDX-License-Identifier: BSD-3-Clause
// Work memory of the post-processor: the candidate table and, behind it, the
// work area of sorting and suppression, in one block.
#include "ppvpd_work.h"

namespace ppvpd {
namespace {

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 20 becomes 24, and 24
// stays 24.
constexpr std::size_t align_up(std::size_t bytes) { return (bytes + 7u) & ~std::size_t{7u}; }

std::size_t table_bytes(int32_t capacity) {
  return align_up(static_cast<std::size_t>(capacity) * sizeof(ResultPPVPD));
}

}  // namespace

// The terms must match the steps by which lay_out_work advances, or the last arrays would run past
// the block.
std::size_t block_bytes(int32_t capacity) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  return table_bytes(capacity) + align_up(sizeof(WorkArea)) + align_up(n * sizeof(ResultPPVPD)) +
         suppression_work_bytes(capacity);
}

void lay_out_work(void *block, int32_t capacity, const Kv_PPVPD *owner) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  char *p = static_cast<char *>(block) + table_bytes(capacity);
  WorkArea *w = reinterpret_cast<WorkArea *>(p);
  p += align_up(sizeof(WorkArea));
  w->owner = owner;
  w->capacity = capacity;
  w->merge = reinterpret_cast<ResultPPVPD *>(p);
  p += align_up(n * sizeof(ResultPPVPD));
  w->grid = lay_out_suppression_work(p, capacity);
}

WorkArea *work_of(const Kv_PPVPD &k, int count) {
  // With num_boxes 0, init() allocates a single record and lays out no work area, so nothing
  // behind the table may be read.
  if (k.results == nullptr || k.num_boxes <= 0) return nullptr;
  WorkArea *w = reinterpret_cast<WorkArea *>(reinterpret_cast<char *>(k.results) + table_bytes(k.num_boxes));
  // Null for too large a count sends applyNMSFast to the pair loop; lend_sort_buffer passes 0, so
  // only ownership matters there.
  if (w->owner != &k || count > w->capacity) return nullptr;
  return w;
}

}  // namespace ppvpd
