/* SPDX-License-Identifier: BSD-3-Clause */
// The suppressor's per-bin gain on the compressed magnitude,
// mag = bin_gain[k] * log1p(|X|) / 1.35. The host keeps its own copy: the
// back ends need it to read features and to shape masks, and the library's
// internals are not the host's to reach into.
#ifndef NN_TOOLS_BIN_GAIN_H
#define NN_TOOLS_BIN_GAIN_H

#include "ns_exchange.h"

namespace nnhost {

constexpr double kMagDivisor = 1.35;

inline float bin_gain(int bin) {
  struct Band {
    int last_bin;
    float gain;
  };
  constexpr Band kBands[] = {{2, 1.0f},        {5, 1.0701754f},  {8, 1.1824561f},
                             {11, 1.2877192f}, {137, 1.4f},      {165, 1.3228071f},
                             {199, 1.2385964f}, {240, 1.1614035f}, {256, 1.077193f}};
  for (const Band &b : kBands)
    if (bin <= b.last_bin) return b.gain;
  return kBands[8].gain;
}

// Logit whose logistic, rounded to float as the library does, is exactly 1:
// the phase mask that keeps the analysed phase.
constexpr float kPhaseKeepLogit = 40.0f;

// Largest magnitude mask below 1 (the logistic never reaches 1 where it matters).
constexpr double kMaskCap = 1.0 - 1.0 / 65536.0;

}  // namespace nnhost

#endif  // NN_TOOLS_BIN_GAIN_H
