/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * audio_net_ns: noise suppressor for mono signed 16-bit PCM.
 *
 * One stream per loaded library. Blocks are 1024 samples; the output lags the
 * input by 384 samples. Calls must not overlap. Every failure prints one error
 * line on standard output and returns -1.
 */
#ifndef AUDIO_NET_NS_H
#define AUDIO_NET_NS_H

#include <stdint.h>

#include "nn_lib.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define AUDIO_NET_NS_API __attribute__((visibility("default")))
#else
#define AUDIO_NET_NS_API
#endif

/* Samples per block handed to and returned from the block calls. */
#define AUDIO_NET_NS_BLOCK 1024
/* Output delay behind the input, in samples. */
#define AUDIO_NET_NS_LATENCY 384

/* Sets up the raw-tensor model through lib. w1 goes to nn_raw_init, w2..w5 to
 * nn_raw_load, unchanged. 0 on success, -1 on failure. Resets no stream state. */
AUDIO_NET_NS_API int audio_net_ns_open(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3,
                                       nn_word w4, nn_word w5);

/* Releases the model instance. 0, or -1 if none was set up. */
AUDIO_NET_NS_API int audio_net_close(void);

/* Denoises one block of 1024 samples with 16-bit fixed-point tensors. strength
 * is a percentage (0 = dry, 100 = fully processed). out may equal in. 0 on
 * success; -1 on failure, in which case out is not written. */
AUDIO_NET_NS_API int audio_net_ns_prcess(const int16_t *in, int16_t *out, unsigned int strength);

/* The same with float tensors exchanged with the host. */
AUDIO_NET_NS_API int audio_net_ns_prcess_float32(const int16_t *in, int16_t *out,
                                                 unsigned int strength);

/* One draw from the normal distribution (Box-Muller on rand(); never seeds). */
AUDIO_NET_NS_API double tavimor_generate_normal_random(double mean, double stddev);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* AUDIO_NET_NS_H */
