// SPDX-License-Identifier: BSD-3-Clause
// The real FFT against a direct double-precision DFT (everywhere) and FFTW3
// in double precision (where the build has it): every output must be the
// single-precision rounding of the exact value, give or take one unit in the
// last place, with exact +0 imaginary parts at DC and Nyquist.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audiofft.h"

#ifdef NN_HAVE_FFTW3
#include <fftw3.h>
#endif

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr size_t kN = 512;
constexpr size_t kBins = kN / 2 + 1;

// Deterministic uniform values in [-1, 1).
struct Lcg {
  uint32_t state;
  float next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<int32_t>(state)) / 2147483648.0f;
  }
};

// Neumaier-compensated sum: the reference is then limited only by the
// rounding of the individual products.
struct Sum {
  double s = 0.0, c = 0.0;
  void add(double v) {
    const double t = s + v;
    c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
    s = t;
  }
  double value() const { return s + c; }
};

double CosTurn(size_t num, size_t n) { return std::cos(kTwoPi * static_cast<double>(num % n) / n); }
double SinTurn(size_t num, size_t n) { return std::sin(kTwoPi * static_cast<double>(num % n) / n); }

// X[k] = sum x[j] e^(-2 pi i k j / n).
void DirectDft(const std::vector<float> &x, std::vector<double> &re, std::vector<double> &im) {
  const size_t n = x.size();
  re.assign(n / 2 + 1, 0.0);
  im.assign(n / 2 + 1, 0.0);
  for (size_t k = 0; k <= n / 2; ++k) {
    Sum sr, si;
    for (size_t j = 0; j < n; ++j) {
      sr.add(x[j] * CosTurn(k * j, n));
      si.add(-x[j] * SinTurn(k * j, n));
    }
    re[k] = sr.value();
    im[k] = si.value();
  }
}

// x[j] = (1/n) (re[0] + re[n/2] (-1)^j + 2 sum_{k=1}^{n/2-1} (re[k] cos - im[k] sin)).
std::vector<double> DirectInverse(const std::vector<float> &re, const std::vector<float> &im) {
  const size_t n = 2 * (re.size() - 1);
  std::vector<double> x(n);
  for (size_t j = 0; j < n; ++j) {
    Sum s;
    s.add(re[0]);
    s.add(j % 2 == 0 ? re[n / 2] : -re[n / 2]);
    for (size_t k = 1; k < n / 2; ++k) {
      s.add(2.0 * re[k] * CosTurn(k * j, n));
      s.add(-2.0 * im[k] * SinTurn(k * j, n));
    }
    x[j] = s.value() / static_cast<double>(n);
  }
  return x;
}

int64_t UlpDistance(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, sizeof ia);
  std::memcpy(&ib, &b, sizeof ib);
  const int64_t la = ia < 0 ? int64_t{INT32_MIN} - ia : ia;  // monotonic order
  const int64_t lb = ib < 0 ? int64_t{INT32_MIN} - ib : ib;
  return la > lb ? la - lb : lb - la;
}

// got must be the float rounding of exact, within one unit in the last place.
// Values that cancel to almost nothing are compared against the transform's
// scale instead: there the double arithmetic itself leaves ~1e-16 * scale.
void ExpectRoundingOf(float got, double exact, double scale, const std::string &where) {
  const float rounded = static_cast<float>(exact);
  if (std::fabs(got - exact) <= 1e-13 * scale) return;
  EXPECT_LE(UlpDistance(got, rounded), 1) << where << ": got " << got << ", exact " << exact;
}

bool IsPlusZero(float v) { return v == 0.0f && !std::signbit(v); }

double AbsSum(const std::vector<float> &x) {
  double s = 0.0;
  for (float v : x) s += std::fabs(v);
  return s;
}

// Test signals of length n: random, impulses, DC, Nyquist, on-bin tones and a
// wide dynamic range.
std::vector<std::vector<float>> Signals(size_t n) {
  std::vector<std::vector<float>> out;
  Lcg rng{12345};
  std::vector<float> x(n);
  for (auto &v : x) v = rng.next();
  out.push_back(x);
  x.assign(n, 0.0f);
  x[0] = 1.0f;
  out.push_back(x);
  x.assign(n, 0.0f);
  x[(37 % n)] = -0.75f;
  out.push_back(x);
  x.assign(n, -0.5f);
  out.push_back(x);
  for (size_t j = 0; j < n; ++j) x[j] = j % 2 == 0 ? 0.25f : -0.25f;
  out.push_back(x);
  for (size_t j = 0; j < n; ++j)
    x[j] = static_cast<float>(std::cos(kTwoPi * 5 * j / n) + 0.5 * std::sin(kTwoPi * (n / 5) * j / n));
  out.push_back(x);
  for (size_t j = 0; j < n; ++j) x[j] = rng.next() * std::ldexp(1.0f, static_cast<int>(j % 21) - 10);
  out.push_back(x);
  return out;
}

TEST(AudioFft, ComplexSize) {
  EXPECT_EQ(audiofft::AudioFFT::ComplexSize(512), 257u);
  EXPECT_EQ(audiofft::AudioFFT::ComplexSize(8), 5u);
}

// One object re-initialised for each size (the old tables must be released).
// 512 runs radix-4 passes only, 1024 and 8 start with a radix-2 pass.
TEST(AudioFft, ForwardMatchesDirectDft) {
  audiofft::AudioFFT fft;
  for (size_t n : {2u, 4u, 8u, 64u, 512u, 1024u}) {
    fft.init(n);
    const auto signals = Signals(n);
    for (size_t s = 0; s < signals.size(); ++s) {
      const std::vector<float> &x = signals[s];
      std::vector<float> re(n / 2 + 1, -7.0f), im(n / 2 + 1, -7.0f);
      fft.fft(x.data(), re.data(), im.data());
      std::vector<double> rre, rim;
      DirectDft(x, rre, rim);
      const double scale = AbsSum(x);
      for (size_t k = 0; k <= n / 2; ++k) {
        const std::string where = "n=" + std::to_string(n) + " signal " + std::to_string(s) +
                                  " bin " + std::to_string(k);
        ExpectRoundingOf(re[k], rre[k], scale, where + " re");
        if (k != 0 && k != n / 2) ExpectRoundingOf(im[k], rim[k], scale, where + " im");
      }
      EXPECT_TRUE(IsPlusZero(im[0])) << "n=" << n << " signal " << s;
      EXPECT_TRUE(IsPlusZero(im[n / 2])) << "n=" << n << " signal " << s;
    }
  }
}

std::vector<float> RandomSpectrum(uint32_t seed, float im_dc, float im_nyquist,
                                  std::vector<float> &im) {
  Lcg rng{seed};
  std::vector<float> re(kBins);
  im.assign(kBins, 0.0f);
  for (size_t k = 0; k < kBins; ++k) {
    re[k] = 20.0f * rng.next();
    im[k] = 20.0f * rng.next();
  }
  im[0] = im_dc;
  im[kBins - 1] = im_nyquist;
  return re;
}

TEST(AudioFft, InverseMatchesDirectFormulaIncludingScale) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  std::vector<float> im;
  const std::vector<float> re = RandomSpectrum(99, 0.0f, 0.0f, im);
  std::vector<float> x(kN);
  fft.ifft(x.data(), re.data(), im.data());
  const std::vector<double> ref = DirectInverse(re, im);
  const double scale = AbsSum(re) / kN;
  for (size_t j = 0; j < kN; ++j) ExpectRoundingOf(x[j], ref[j], scale, "sample " + std::to_string(j));
}

TEST(AudioFft, InverseIgnoresImaginaryPartsOfDcAndNyquist) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  std::vector<float> im_zero, im_junk;
  const std::vector<float> re = RandomSpectrum(7, 0.0f, 0.0f, im_zero);
  RandomSpectrum(7, 1e6f, std::numeric_limits<float>::quiet_NaN(), im_junk);
  std::vector<float> a(kN), b(kN);
  fft.ifft(a.data(), re.data(), im_zero.data());
  fft.ifft(b.data(), re.data(), im_junk.data());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), kN * sizeof(float)), 0);
}

TEST(AudioFft, RoundTripRestoresTheSignal) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  for (const auto &x : Signals(kN)) {
    std::vector<float> re(kBins), im(kBins), y(kN);
    fft.fft(x.data(), re.data(), im.data());
    fft.ifft(y.data(), re.data(), im.data());
    float peak = 0.0f;
    for (float v : x) peak = std::fmax(peak, std::fabs(v));
    // Only the single-precision spectrum limits it: a few float epsilons of the peak.
    for (size_t j = 0; j < kN; ++j) EXPECT_NEAR(y[j], x[j], 4 * FLT_EPSILON * peak) << "sample " << j;
  }
}

TEST(AudioFftDeathTest, InitRejectsSizesThatAreNotPowersOfTwo) {
  audiofft::AudioFFT fft;
  EXPECT_DEATH(fft.init(500), "detail::IsPowerOf2\\(size\\)");
  EXPECT_DEATH(fft.init(0), "detail::IsPowerOf2\\(size\\)");
}

#ifdef NN_HAVE_FFTW3

TEST(AudioFft, ForwardMatchesFftwR2c) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  double *in = fftw_alloc_real(kN);
  fftw_complex *out = fftw_alloc_complex(kBins);
  fftw_plan plan = fftw_plan_dft_r2c_1d(kN, in, out, FFTW_ESTIMATE);
  for (const auto &x : Signals(kN)) {
    for (size_t j = 0; j < kN; ++j) in[j] = x[j];
    fftw_execute(plan);
    std::vector<float> re(kBins), im(kBins);
    fft.fft(x.data(), re.data(), im.data());
    const double scale = AbsSum(x);
    for (size_t k = 0; k < kBins; ++k) {
      ExpectRoundingOf(re[k], out[k][0], scale, "re bin " + std::to_string(k));
      if (k != 0 && k != kBins - 1) ExpectRoundingOf(im[k], out[k][1], scale, "im bin " + std::to_string(k));
    }
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

// FFTW's c2r also disregards the imaginary parts of DC and Nyquist; it does
// not scale, so the reference is divided by 512 (exactly).
TEST(AudioFft, InverseMatchesFftwC2r) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  fftw_complex *in = fftw_alloc_complex(kBins);
  double *out = fftw_alloc_real(kN);
  fftw_plan plan = fftw_plan_dft_c2r_1d(kN, in, out, FFTW_ESTIMATE);
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<float> im;
    const std::vector<float> re = RandomSpectrum(seed, 0.0f, 0.0f, im);
    for (size_t k = 0; k < kBins; ++k) {
      in[k][0] = re[k];
      in[k][1] = im[k];
    }
    fftw_execute(plan);  // c2r destroys its input; it is refilled every round
    std::vector<float> x(kN);
    fft.ifft(x.data(), re.data(), im.data());
    const double scale = AbsSum(re) / kN;
    for (size_t j = 0; j < kN; ++j)
      ExpectRoundingOf(x[j], out[j] / kN, scale, "sample " + std::to_string(j));
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

#endif  // NN_HAVE_FFTW3

}  // namespace
