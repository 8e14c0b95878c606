/* SPDX-License-Identifier: BSD-3-Clause */
/* Library-internal parts of the post-processor (hidden; used by the detector
 * calls, the white-box tests and the benchmark). */
#ifndef PPVPD_INTERNAL_H
#define PPVPD_INTERNAL_H

#include <cstddef>

#include "tavimor_ppvpd_lib.h"

/* Releases a post-processor made by get_ppvpd, with its candidate table. */
void release_ppvpd(PPVD_TOP *postproc);

/* Where the post-processor and its table get their memory: the C library's
 * malloc. White-box tests point it elsewhere to reach the out-of-memory
 * paths; nothing else changes it. */
extern void *(*ppvpd_malloc)(std::size_t bytes);

#endif /* PPVPD_INTERNAL_H */
