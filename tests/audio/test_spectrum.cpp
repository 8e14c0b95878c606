// SPDX-License-Identifier: BSD-3-Clause
// Analysis and synthesis of one block's spectrum (Denoise), checked against
// slow references written out from the formulas. The references reuse the
// FFT (tested on its own against a direct DFT and FFTW) and the fast
// approximations (tested on their own); everything else — the window, the
// gain curve, framing, compression, masking, overlap-add — is recomputed here
// with the same C library functions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "audiofft.h"
#include "tavimor_NS_lib.h"

namespace {

constexpr float kPi = 3.1415927f;

struct Lcg {
  uint32_t state;
  float next() {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
  float unit() { return 0.5f * next() + 0.5f; }  // [0, 1)
};

std::vector<float> RandomWindow(uint32_t seed, float amplitude = 1.0f) {
  Lcg rng{seed};
  std::vector<float> w(kSpecWindow);
  for (float &v : w) v = amplitude * rng.next();
  return w;
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsPlusZero(float v) { return SameBits(v, 0.0f); }

// The window from its definition, with cosf at run time (volatile keeps the
// compiler from folding it into the correctly rounded value).
float HannReference(int n) {
  volatile float angle = static_cast<float>(n) * static_cast<float>(2.0 * M_PI / 512.0);
  return 0.5f - 0.5f * std::cos(static_cast<float>(angle));
}

float GainReference(int k) {
  struct Band { int first; float gain; };
  const Band bands[] = {{241, 1.077193f}, {200, 1.1614035f}, {166, 1.2385964f},
                        {138, 1.3228071f}, {12, 1.4f},       {9, 1.2877192f},
                        {6, 1.1824561f},  {3, 1.0701754f},  {0, 1.0f}};
  for (const Band &b : bands)
    if (k >= b.first) return b.gain;
  return 0.0f;
}

// --- construction and tables ------------------------------------------------

TEST(Hannwin, MatchesSinglePrecisionDefinition) {
  EXPECT_EQ(hannwin[0], 0.0f);
  EXPECT_EQ(hannwin[128], 0.5f);
  EXPECT_EQ(hannwin[256], 1.0f);
  EXPECT_EQ(hannwin[384], 0.5f);
  EXPECT_NEAR(hannwin[511], 3.764e-5, 0.001e-5);
  for (int n = 0; n < kFftSize; ++n) EXPECT_TRUE(SameBits(hannwin[n], HannReference(n))) << "n=" << n;
}

TEST(Denoise, ConstructionZeroesEverythingAndSetsTheGainCurve) {
  auto d = std::make_unique<Denoise>();
  const float *block = &d->mag[0][0];  // mag, phase, feat: 3 x 2056 floats in a row
  for (int i = 0; i < 3 * kBins * kFrames; ++i) ASSERT_TRUE(IsPlusZero(block[i])) << i;
  for (int n = 0; n < kFftSize; ++n) ASSERT_EQ(d->frame[n], 0.0f);
  for (int k = 0; k < kBins; ++k) {
    EXPECT_EQ(d->re[k], 0.0f);
    EXPECT_EQ(d->im[k], 0.0f);
    EXPECT_EQ(d->bin_gain[k], GainReference(k)) << "bin " << k;
  }
}

// --- analysis ---------------------------------------------------------------

TEST(Analysis, AllZeroWindowGivesPlusZeroEverywhere) {
  auto d = std::make_unique<Denoise>();
  std::vector<float> window(kSpecWindow, 0.0f);
  d->preprocess(window.data());
  const float *block = &d->mag[0][0];
  for (int i = 0; i < 3 * kBins * kFrames; ++i) ASSERT_TRUE(IsPlusZero(block[i])) << i;
}

// Each case fixes the sign of the real part of bins 0 and 256 in every frame:
// a DC offset c and an alternating component a dominate the noise.
TEST(Analysis, PhaseOfDcAndNyquistIsPlusZeroOrPi) {
  struct Case { float dc, alternating; };
  const Case cases[] = {{0.5f, 0.4f}, {-0.5f, 0.4f}, {0.5f, -0.4f}, {-0.5f, -0.4f}};
  for (const Case &c : cases) {
    std::vector<float> window = RandomWindow(3, 0.05f);
    for (int i = 0; i < kSpecWindow; ++i) window[i] += c.dc + (i % 2 == 0 ? c.alternating : -c.alternating);
    auto d = std::make_unique<Denoise>();
    d->preprocess(window.data());
    for (int f = 0; f < kFrames; ++f) {
      EXPECT_TRUE(SameBits(d->phase[0][f], c.dc < 0 ? kPi : 0.0f)) << c.dc << " frame " << f;
      EXPECT_TRUE(SameBits(d->phase[kBins - 1][f], c.alternating < 0 ? kPi : 0.0f))
          << c.alternating << " frame " << f;
    }
  }
}

TEST(Analysis, FeatureRanges) {
  for (uint32_t seed : {1u, 2u}) {
    std::vector<float> window = RandomWindow(seed);
    auto d = std::make_unique<Denoise>();
    d->preprocess(window.data());
    for (int k = 0; k < kBins; ++k) {
      for (int f = 0; f < kFrames; ++f) {
        EXPECT_GE(d->mag[k][f], 0.0f);
        EXPECT_GE(d->phase[k][f], -kPi);
        EXPECT_LE(d->phase[k][f], kPi);
        EXPECT_GE(d->feat[0][k][f], 0.0f);
        EXPECT_LE(d->feat[0][k][f], 1.0f);
        EXPECT_GE(d->feat[1][k][f], -0.99627215f);
        EXPECT_LE(d->feat[1][k][f], 0.99627215f);
      }
    }
  }
}

// A NaN at window position s reaches every frame that multiplies it in, even
// by the zero at the window's start, and no other: frame f reads exactly
// samples 128 f .. 128 f + 511 (frame 7: 896..1407).
TEST(Analysis, FrameFReadsExactlyItsOwnSamples) {
  std::vector<float> clean = RandomWindow(11);
  auto ref = std::make_unique<Denoise>();
  ref->preprocess(clean.data());
  for (int s : {0, 127, 128, 895, 896, 1407}) {
    std::vector<float> window = clean;
    window[s] = std::numeric_limits<float>::quiet_NaN();
    auto d = std::make_unique<Denoise>();
    d->preprocess(window.data());
    for (int f = 0; f < kFrames; ++f) {
      const bool reads = kHop * f <= s && s < kHop * f + kFftSize;
      for (int k = 0; k < kBins; ++k) {
        if (reads) {
          ASSERT_TRUE(std::isnan(d->mag[k][f])) << "sample " << s << " frame " << f << " bin " << k;
        } else {
          ASSERT_TRUE(SameBits(d->mag[k][f], ref->mag[k][f]) && SameBits(d->phase[k][f], ref->phase[k][f]) &&
                      SameBits(d->feat[0][k][f], ref->feat[0][k][f]))
              << "sample " << s << " frame " << f << " bin " << k;
        }
      }
    }
  }
}

// calc_mag_phase touches bins 0..bins-1 of frame f only; a count of zero or
// less writes nothing.
TEST(Analysis, CalcMagPhaseWritesOnlyTheRequestedBinsOfItsFrame) {
  constexpr float kSentinel = -123.0f;
  struct Case { int frame, bins; };
  const Case cases[] = {{2, 0}, {2, -1}, {0, 1}, {5, 3}, {7, kBins}};
  auto d = std::make_unique<Denoise>();
  Lcg rng{5};
  std::vector<float> re(kBins), im(kBins);
  for (int k = 0; k < kBins; ++k) re[k] = rng.next(), im[k] = rng.next();
  for (const Case &c : cases) {
    float out[2][kBins][kFrames];
    for (auto &ch : out)
      for (auto &bin : ch)
        for (float &v : bin) v = kSentinel;
    d->calc_mag_phase(re.data(), im.data(), out, c.frame, c.bins);
    for (int ch = 0; ch < 2; ++ch) {
      for (int k = 0; k < kBins; ++k) {
        for (int f = 0; f < kFrames; ++f) {
          const bool written = f == c.frame && k < c.bins;
          EXPECT_EQ(out[ch][k][f] != kSentinel, written)
              << "frame " << c.frame << " bins " << c.bins << " at [" << ch << "][" << k << "][" << f << "]";
        }
      }
    }
  }
}

// Bit for bit against the formulas: frame = x * w, p = re^2 + im^2,
// mag = (g * log1pf(sqrtf(p))) / 1.35 in double, phase = atan2(im, re),
// feat = tanh of both.
TEST(Analysis, MatchesSlowReferenceBitForBit) {
  std::vector<float> window = RandomWindow(21);
  auto d = std::make_unique<Denoise>();
  d->preprocess(window.data());

  audiofft::AudioFFT fft;
  fft.init(kFftSize);
  for (int f : {0, 3, 7}) {
    float frame[kFftSize], re[kBins], im[kBins];
    for (int n = 0; n < kFftSize; ++n) frame[n] = window[kHop * f + n] * HannReference(n);
    fft.fft(frame, re, im);
    for (int k : {0, 1, 2, 3, 11, 12, 100, 137, 138, 165, 166, 200, 241, 255, 256}) {
      const float rr = re[k] * re[k];
      const float ii = im[k] * im[k];
      const float m = sqrtf(rr + ii);
      const float g = GainReference(k) * log1pf(m);
      const float mag = static_cast<float>(static_cast<double>(g) / 1.35);
      const float phase = tavimor_atan2f(im[k], re[k]);
      EXPECT_TRUE(SameBits(d->mag[k][f], mag)) << "frame " << f << " bin " << k;
      EXPECT_TRUE(SameBits(d->phase[k][f], phase)) << "frame " << f << " bin " << k;
      EXPECT_TRUE(SameBits(d->feat[0][k][f], tavimor_tanh(mag))) << "frame " << f << " bin " << k;
      EXPECT_TRUE(SameBits(d->feat[1][k][f], tavimor_tanh(phase))) << "frame " << f << " bin " << k;
    }
  }
}

// --- synthesis --------------------------------------------------------------

// An analysed block with masks from `mask` and an output buffer with a random
// history.
struct SynthesisFixture {
  std::unique_ptr<Denoise> d = std::make_unique<Denoise>();
  std::vector<float> y = RandomWindow(77);
  explicit SynthesisFixture(uint32_t seed) {
    std::vector<float> window = RandomWindow(seed);
    d->preprocess(window.data());
  }
  template <typename Mask>
  void set_masks(Mask mask) {
    for (int c = 0; c < kChannels; ++c)
      for (int k = 0; k < kBins; ++k)
        for (int f = 0; f < kFrames; ++f) d->feat[c][k][f] = mask(c, k, f);
  }
};

// A magnitude mask of 0 silences every frame: the buffer only moves down by
// one block (positions 0..383 take what 1024..1407 held) and fills with zero.
TEST(Synthesis, MagnitudeMaskZeroOnlyShiftsTheBuffer) {
  SynthesisFixture fx(31);
  Lcg rng{8};
  fx.set_masks([&](int c, int, int) { return c == 0 ? 0.0f : rng.unit(); });
  const std::vector<float> before = fx.y;
  fx.d->postprocess(fx.y.data());
  for (int p = 0; p < kSpecWindow; ++p) {
    const float expected = p < kSpecWindow - 1024 ? before[p + 1024] : 0.0f;
    ASSERT_EQ(fx.y[p], expected) << "position " << p;
  }
}

// Masks of 1: amplitude (1 + |X|)^(g/1.35) - 1 and the analysed angle (the
// last frame's masked spectrum stays in re and im).
TEST(Synthesis, MaskOneKeepsPhaseAndDoesNotUndoTheCompression) {
  const std::vector<float> window = RandomWindow(41);
  SynthesisFixture fx(41);
  fx.set_masks([](int, int, int) { return 1.0f; });
  fx.d->postprocess(fx.y.data());

  audiofft::AudioFFT fft;
  fft.init(kFftSize);
  float frame[kFftSize], re[kBins], im[kBins];
  for (int n = 0; n < kFftSize; ++n) frame[n] = window[kHop * 7 + n] * hannwin[n];
  fft.fft(frame, re, im);
  for (int k = 1; k < kBins - 1; ++k) {
    const double x = std::hypot(double{re[k]}, double{im[k]});
    const double amplitude = std::pow(1.0 + x, GainReference(k) / 1.35) - 1.0;
    EXPECT_NEAR(std::hypot(double{fx.d->re[k]}, double{fx.d->im[k]}), amplitude, 1e-5 * (1.0 + amplitude)) << k;
    const double angle = std::atan2(double{fx.d->im[k]}, double{fx.d->re[k]});
    EXPECT_NEAR(std::remainder(angle - std::atan2(double{im[k]}, double{re[k]}), 2 * M_PI), 0.0, 1e-5) << k;
  }
}

// A phase mask of 0 gives a zero-phase spectrum re = a, im = 0, hence an
// even frame.
TEST(Synthesis, PhaseMaskZeroGivesZeroPhaseFrames) {
  SynthesisFixture fx(51);
  Lcg rng{9};
  fx.set_masks([&](int c, int, int) { return c == 0 ? rng.unit() : 0.0f; });
  fx.d->postprocess(fx.y.data());
  for (int k = 0; k < kBins; ++k) {
    EXPECT_EQ(fx.d->re[k], expm1f(fx.d->feat[0][k][7] * fx.d->mag[k][7])) << k;
    EXPECT_EQ(fx.d->im[k], 0.0f) << k;
  }
  float peak = 0.0f;
  for (int n = 0; n < kFftSize; ++n) peak = std::fmax(peak, std::fabs(fx.d->frame[n]));
  for (int n = 1; n < kFftSize; ++n)
    EXPECT_NEAR(fx.d->frame[n], fx.d->frame[kFftSize - n], 1e-6 * peak) << n;
}

// Only frame f unmasked, zero history: its contribution covers exactly
// window positions 128 f .. 128 f + 511 (the first of them under the window's
// zero); position 1407 is reached by frame 7 alone.
TEST(Synthesis, OneFrameSpansItsOwnPositionsOnly) {
  for (int only : {0, 3, 7}) {
    SynthesisFixture fx(61);
    std::fill(fx.y.begin(), fx.y.end(), 0.0f);
    fx.set_masks([&](int c, int, int f) { return c == 0 ? (f == only ? 1.0f : 0.0f) : 0.5f; });
    fx.d->postprocess(fx.y.data());
    int nonzero = 0;
    for (int p = 0; p < kSpecWindow; ++p) {
      const bool inside = kHop * only < p && p < kHop * only + kFftSize;
      if (inside) {
        nonzero += fx.y[p] != 0.0f;
      } else {
        ASSERT_EQ(fx.y[p], 0.0f) << "frame " << only << " position " << p;
      }
    }
    EXPECT_EQ(nonzero, kFftSize - 1) << "frame " << only;
  }
}

// Bit for bit against the formulas: a = expm1f(mask_m * mag),
// theta = mask_p * phase, re = cosf(theta) a, im = sinf(theta) a, inverse
// transform, shift by 128 and add the windowed frame into the top 512.
TEST(Synthesis, MatchesSlowReferenceBitForBit) {
  SynthesisFixture fx(71);
  Lcg rng{10};
  fx.set_masks([&](int, int, int) { return rng.unit(); });
  std::vector<float> expected = fx.y;
  fx.d->postprocess(fx.y.data());

  audiofft::AudioFFT fft;
  fft.init(kFftSize);
  const Denoise &d = *fx.d;
  for (int f = 0; f < kFrames; ++f) {
    float re[kBins], im[kBins], frame[kFftSize];
    for (int k = 0; k < kBins; ++k) {
      const float a = expm1f(d.feat[0][k][f] * d.mag[k][f]);
      const float theta = d.feat[1][k][f] * d.phase[k][f];
      re[k] = cosf(theta) * a;
      im[k] = sinf(theta) * a;
    }
    fft.ifft(frame, re, im);
    for (int p = 0; p < kSpecWindow; ++p) {
      const int n = p - (kSpecWindow - kFftSize);
      const float windowed = n >= 0 ? frame[n] * HannReference(n) : 0.0f;
      if (n < 0) {
        expected[p] = expected[p + kHop];
      } else if (p + kHop < kSpecWindow) {
        expected[p] = expected[p + kHop] + windowed;
      } else {
        expected[p] = windowed;
      }
    }
  }
  for (int p = 0; p < kSpecWindow; ++p) ASSERT_TRUE(SameBits(fx.y[p], expected[p])) << "position " << p;
}

}  // namespace
