/* SPDX-License-Identifier: BSD-3-Clause */
// Module state of the noise suppressor: one stream per loaded library.
//
// Everything here is private to the library (hidden visibility); the white-box
// tests reach it through the static twin of the library.
#ifndef AUDIO_NS_STATE_H
#define AUDIO_NS_STATE_H

#include <cstdint>

#include "nn_lib.h"

constexpr int kBlockSamples = 1024;   // new samples per block call
constexpr int kHistorySamples = 384;  // carried over from the previous block
constexpr int kWindowSamples = kHistorySamples + kBlockSamples;  // 1408
constexpr int kStateGroups = 2;
constexpr int kStateUnits = 192;
constexpr int kStateValues = kStateGroups * kStateUnits;  // value 192*g + u

// Host object given to the last audio_net_ns_open.
extern nn_lib *s_nn_top;
// Model handle written by nn_raw_init; 0 = not set up.
extern int32_t nn_raw_handle;
// Input history: the analysis window of the last finished block.
extern float g_audio_data[kWindowSamples];
// Overlap-add accumulator.
extern float outbuffer[kWindowSamples];
// Successful blocks of both paths (restarts with the periodic cell-state rescaling).
extern int32_t audio_clac;
// Recurrent state of the 16-bit path: hidden Q15, cell Q5.
extern int16_t h0[kStateValues];
extern int16_t c0[kStateValues];
// Recurrent state of the float path.
extern float h0_float[kStateValues];
extern float c0_float[kStateValues];

// Overlap-add normalisation (1.5 wherever four frames overlap).
extern const float weight[kWindowSamples];

// Descriptor table handed to nn_raw_init: "input", "h0", "c0".
constexpr int kTensorCount = 3;
extern const nn_tensor_cfg in_cfg[kTensorCount];

#endif  // AUDIO_NS_STATE_H
