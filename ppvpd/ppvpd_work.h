/* SPDX-License-Identifier: BSD-3-Clause */
/* Work memory of the post-processor. init() allocates one block: the
 * candidate table of num_boxes records, then a work area for tables of up to
 * that many records (the sort's merge buffer and the suppression grid). A
 * frame thus allocates nothing. */
#ifndef PPVPD_WORK_H
#define PPVPD_WORK_H

#include <cstddef>
#include <cstdint>

#include "ppvpd_suppression.h"
#include "tavimor_ppvpd_lib.h"

namespace ppvpd {

struct WorkArea {
  const Kv_PPVPD *owner; /* checks that the area belongs to the object asking */
  int32_t capacity;      /* records it serves */
  ResultPPVPD *merge;    /* capacity records */
  SuppressionWork grid;
};

/* Bytes of the whole block for a table of `capacity` records (at least 1). */
std::size_t block_bytes(int32_t capacity);
/* Lays the work area out behind the table of a freshly allocated block. */
void lay_out_work(void *block, int32_t capacity, const Kv_PPVPD *owner);
/* The work area of an object that init() set up, if it serves count records. */
WorkArea *work_of(const Kv_PPVPD &k, int count);

}  // namespace ppvpd

#endif /* PPVPD_WORK_H */
