/* SPDX-License-Identifier: BSD-3-Clause */
// Short-time spectrum of one 1024-sample block: analysis into compressed
// magnitude, phase and network features, and synthesis by inverse FFT and
// windowed overlap-add.
#ifndef TAVIMOR_NS_LIB_H
#define TAVIMOR_NS_LIB_H

#include "audiofft.h"
#include "tavimor_func.h"

constexpr int kFftSize = 512;                 // samples per frame
constexpr int kBins = kFftSize / 2 + 1;       // 257: DC .. Nyquist
constexpr int kFrames = 8;                    // frames per block
constexpr int kHop = 128;                     // samples between frame starts
constexpr int kSpecWindow = kHop * (kFrames - 1) + kFftSize;  // 1408
constexpr int kChannels = 2;                  // magnitude, phase
constexpr int kFeatures = kChannels * kBins * kFrames;        // 4112

// Periodic Hann window of length 512, evaluated in single precision:
// w[n] = 0.5 - 0.5 * cosf(n * (2*pi/512)). Filled once when the library is
// loaded; analysis and synthesis both apply it.
extern const float (&hannwin)[kFftSize];

// One block's spectrum. All [257][8] arrays are indexed [bin][frame]. Never
// copied; built and destroyed once per block.
class Denoise {
 public:
  NS_EXPORT Denoise();
  NS_EXPORT ~Denoise();
  Denoise(const Denoise &) = delete;
  Denoise &operator=(const Denoise &) = delete;

  // Cuts the 1408-sample window into 8 frames, fills mag, phase and feat.
  NS_EXPORT void preprocess(float *window);
  // Writes [0][k][f] (magnitude) and [1][k][f] (phase) of `out` for bins
  // k < bins of frame f.
  NS_EXPORT void calc_mag_phase(float *re, float *im, float (*out)[257][8], int f, int bins);
  // Overlap-adds the 8 masked frames into the 1408-float buffer y.
  NS_EXPORT void postprocess(float *y);

  // Member order matters: mag and phase form one float[2][257][8] block.
  float mag[kBins][kFrames];
  float phase[kBins][kFrames];
  // After preprocess: tanh of mag and phase. The block driver overwrites it
  // with the magnitude mask [0] and the phase mask [1] before postprocess.
  float feat[kChannels][kBins][kFrames];
  audiofft::AudioFFT fft;
  float *frame;  // 512: windowed time frame / inverse transform output
  float *re;     // 257
  float *im;     // 257
  float bin_gain[kBins];

 private:
  void fill_bin_gain();
  void window_frame(const float *window, int f);
  void masked_spectrum(int f);
  void overlap_add(float *y);
};

#endif  // TAVIMOR_NS_LIB_H
