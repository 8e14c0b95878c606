/* SPDX-License-Identifier: BSD-3-Clause */
/* Sorting of the candidate table by descending score (Kv_PPVPD::qsortBox):
 * the C library's merge sort step for step, in a buffer that set-up
 * prepared, so that a frame allocates nothing. */
#ifndef PPVPD_SORT_H
#define PPVPD_SORT_H

#include <cstdint>

#include "tavimor_ppvpd_lib.h"

namespace ppvpd {

/* qsortBox is a static member, so it reaches its buffer through the module:
 * the last post-processor that was set up or ran a frame lends its own. A
 * buffer of `capacity` records serves tables up to that size; larger ones are
 * sorted in place. */
void lend_merge_buffer(const Kv_PPVPD *owner, ResultPPVPD *buffer, int32_t capacity);
/* Forgets the buffer if `owner` lent it (the object is going away). */
void take_back_merge_buffer(const Kv_PPVPD *owner);

}  // namespace ppvpd

#endif /* PPVPD_SORT_H */
