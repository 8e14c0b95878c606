/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * ppvpd: post-processor of an anchor-free object detector (three output
 * levels at strides 8, 16 and 32, four classes with ids 1, 2, 3 and 6).
 *
 * One detector stream per loaded library. Calls must not overlap. Every
 * failure prints one error line on standard output and returns -1.
 */
#ifndef DB_PPVPD_H
#define DB_PPVPD_H

#include <stdint.h>

#include "nn_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PPVPD_API __attribute__((visibility("default")))
#else
#define PPVPD_API
#endif

/* The caller's record for one reported box, 288 bytes. The library writes the
 * first 24 bytes only; the rest belongs to the caller and is left as it was. */
typedef struct _PPVD_RESULT {
  uint32_t left;       /* x1 * image width */
  uint32_t right;      /* x2 * image width */
  uint32_t top;        /* y1 * image height */
  uint32_t bottom;     /* y2 * image height */
  uint32_t confidence; /* score in percent, 0..100 */
  int32_t class_id;    /* 1, 2, 3 or 6 */
  uint8_t caller[264];
} _PPVD_RESULT;

#ifdef __cplusplus
static_assert(sizeof(_PPVD_RESULT) == 288, "_PPVD_RESULT is 288 bytes");
#else
_Static_assert(sizeof(_PPVD_RESULT) == 288, "_PPVD_RESULT is 288 bytes");
#endif

/* Opens the detection model through lib (w1..w5 go to nn_open unchanged) and
 * creates the post-processor, with its candidate table, for a width x height
 * network input. 0, or -1 when lib is null, nn_open fails or the
 * post-processor cannot be made; a failure after nn_open closes the model,
 * and after any failure but a null lib the library reads as not set up. */
PPVPD_API int DB_PPVPD_init(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4,
                            nn_word w5, int width, int height);

/* Runs one frame. frame_info words 2 and 3 give the width and height of the
 * image the boxes are reported in. Writes at most max_count records to out,
 * best first, and returns how many (0 for a negative max_count); -1 when not
 * set up or when the host returns no output tensors (nothing is written). */
PPVPD_API int DB_PPVPD_process(nn_word image, const int32_t *frame_info, int max_count,
                               _PPVD_RESULT *out);

/* Closes the model and releases the post-processor; afterwards the library
 * reads as not set up until the next DB_PPVPD_init. 0, or -1 if not set up. */
PPVPD_API int DB_PPVPD_uninit(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* DB_PPVPD_H */
