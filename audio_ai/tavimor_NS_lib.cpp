// SPDX-License-Identifier: BSD-3-Clause
// Per-block spectrum of the noise suppressor: analysis of the 1408-sample
// window into 8 frames of compressed magnitude, phase and network features,
// and synthesis of the masked frames by inverse FFT and overlap-add.
#include "tavimor_NS_lib.h"

#include <cmath>
#include <cstddef>
#include <memory>

namespace {

// --- window ----------------------------------------------------------------

constexpr float kHannStep = static_cast<float>(6.283185307179586 / kFftSize);  // 2*pi/512

// The window is computed at load time with the C library's cosf, not folded
// by the compiler: a folded table would be correctly rounded, while cosf is
// not at a few of the 512 angles, so the two differ by a few units in the
// last place there. Computing it at run time keeps the table equal to what
// any code on the same machine gets from cosf.
struct HannTable {
  float w[kFftSize];
  HannTable() {
    for (int n = 0; n < kFftSize; ++n) {
      const float angle = static_cast<float>(n) * kHannStep;
      w[n] = 0.5f - 0.5f * std::cos(angle);
    }
  }
};

const HannTable hann_table;

// --- gain curve ------------------------------------------------------------

struct GainBand {
  int last_bin;
  float gain;
};

constexpr GainBand kGainBands[] = {
    {2, 1.0f},         {5, 1.0701754f},   {8, 1.1824561f},
    {11, 1.2877192f},  {137, 1.4f},       {165, 1.3228071f},
    {199, 1.2385964f}, {240, 1.1614035f}, {256, 1.077193f},
};

// Divisor of the compressed magnitude, applied in double precision.
constexpr double kMagnitudeDivisor = 1.35;

}  // namespace

const float (&hannwin)[kFftSize] = hann_table.w;

// calc_mag_phase receives mag and phase as one float[2][257][8] block.
static_assert(offsetof(Denoise, phase) == offsetof(Denoise, mag) + sizeof(Denoise::mag),
              "phase must follow mag directly");

// --- construction ----------------------------------------------------------

Denoise::Denoise() : mag{}, phase{}, feat{}, frame(nullptr), re(nullptr), im(nullptr), bin_gain{} {
  // Owned locally until the transform is ready, so a failed allocation
  // releases whatever was obtained before it.
  std::unique_ptr<float[]> frame_buf(new float[kFftSize]());
  std::unique_ptr<float[]> re_buf(new float[kBins]());
  std::unique_ptr<float[]> im_buf(new float[kBins]());
  fft.init(kFftSize);
  frame = frame_buf.release();
  re = re_buf.release();
  im = im_buf.release();
  fill_bin_gain();
}

Denoise::~Denoise() {
  delete[] frame;
  delete[] re;
  delete[] im;
}

void Denoise::fill_bin_gain() {
  int k = 0;
  for (const GainBand &band : kGainBands) {
    for (; k <= band.last_bin; ++k) bin_gain[k] = band.gain;
  }
}

// --- analysis --------------------------------------------------------------

void Denoise::window_frame(const float *window, int f) {
  const float *x = window + kHop * f;
  for (int n = 0; n < kFftSize; ++n) frame[n] = x[n] * hannwin[n];
}

void Denoise::preprocess(float *window) {
  for (int f = 0; f < kFrames; ++f) {
    window_frame(window, f);
    fft.fft(frame, re, im);
    calc_mag_phase(re, im, &mag, f, kBins);
  }
  for (int k = 0; k < kBins; ++k) {
    for (int j = 0; j < kFrames; ++j) {
      feat[0][k][j] = tavimor_tanh(mag[k][j]);
      feat[1][k][j] = tavimor_tanh(phase[k][j]);
    }
  }
}

void Denoise::calc_mag_phase(float *re, float *im, float (*out)[257][8], int f, int bins) {
  for (int k = 0; k < bins; ++k) {
    const float power = re[k] * re[k] + im[k] * im[k];
    const float amplitude = std::sqrt(power);
    const float gained = bin_gain[k] * std::log1p(amplitude);
    out[0][k][f] = static_cast<float>(static_cast<double>(gained) / kMagnitudeDivisor);
    out[1][k][f] = tavimor_atan2f(im[k], re[k]);
  }
}

// --- synthesis -------------------------------------------------------------

// The amplitude is expm1 of the masked compressed magnitude as it stands; the
// gain and the divisor of the analysis are deliberately not undone.
void Denoise::masked_spectrum(int f) {
  for (int k = 0; k < kBins; ++k) {
    const float a = std::expm1(feat[0][k][f] * mag[k][f]);
    const float theta = feat[1][k][f] * phase[k][f];
    re[k] = std::cos(theta) * a;
    im[k] = std::sin(theta) * a;
  }
}

// Moves y down by one hop and adds the windowed frame into its top 512
// positions; the top hop starts from the frame alone.
void Denoise::overlap_add(float *y) {
  constexpr int kTop = kSpecWindow - kFftSize;  // 896: where the frame lands
  for (int j = 0; j < kTop; ++j) y[j] = y[j + kHop];
  for (int j = kTop; j < kSpecWindow - kHop; ++j) {
    const float windowed = frame[j - kTop] * hannwin[j - kTop];
    y[j] = y[j + kHop] + windowed;
  }
  for (int j = kSpecWindow - kHop; j < kSpecWindow; ++j) y[j] = frame[j - kTop] * hannwin[j - kTop];
}

void Denoise::postprocess(float *y) {
  for (int f = 0; f < kFrames; ++f) {
    masked_spectrum(f);
    fft.ifft(frame, re, im);
    overlap_add(y);
  }
}
