// SPDX-License-Identifier: BSD-3-Clause
// ns_testsignal: makes a speech-like test signal at 16 kHz and a noisy copy
// of it at a chosen SNR, for trying the suppressor without recordings.
//
// The speech is either a given WAV (say, from espeak-ng), resampled to
// 16 kHz, or a synthetic voiced signal: harmonics of a gliding pitch shaped
// by moving formants, in syllables and words with pauses between them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "output_file.h"
#include "tool_main.h"
#include "wav_io.h"

namespace {

// Builds the speech as doubles, either by resampling a file or by summing harmonics, and scales it
// to a fixed peak. The noise level is then derived from the mean power of that scaled signal, so
// normalise has to run before the power is measured. Rounding to 16 bits comes last, separately
// for the clean and the noisy signal, and each goes out through its own temporary file.
constexpr const char *kTool = "ns_testsignal";
constexpr int kRate = 16000;
constexpr double kPi = 3.14159265358979323846;
constexpr double kPeak = 0.5 * 32768.0;  // speech peaks at -6 dBFS
constexpr int kSincHalfWidth = 32;       // taps each side of the resampling kernel

// Band-limited resampling by a Hann-windowed sinc kernel.
std::vector<double> resample(const std::vector<int16_t> &x, int from) {
  if (from == kRate) return std::vector<double>(x.begin(), x.end());
  const double ratio = double(from) / kRate;
  // From 48000 Hz the ratio is 3 and the cutoff 1/3, which removes what 16 kHz can't carry; from
  // 8000 Hz the ratio is 0.5 and the cutoff stays 1. The same factor scales each tap below,
  // keeping the gain near one.
  const double cutoff = std::min(1.0, 1.0 / ratio);  // of the lower Nyquist frequency
  const size_t n = size_t(double(x.size()) / ratio);
  std::vector<double> y(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) * ratio;
    const long centre = long(std::floor(t));
    double acc = 0.0;
    for (long j = centre - kSincHalfWidth + 1; j <= centre + kSincHalfWidth; ++j) {
      // Samples beyond either end count as zero, so the output fades slightly at its edges.
      if (j < 0 || j >= long(x.size())) continue;
      const double d = t - double(j);
      const double arg = kPi * d * cutoff;
      // sin(arg)/arg tends to 1 at zero, where the division itself would give NaN.
      const double sinc = std::fabs(arg) < 1e-12 ? 1.0 : std::sin(arg) / arg;
      const double window = 0.5 + 0.5 * std::cos(kPi * d / kSincHalfWidth);
      acc += x[size_t(j)] * cutoff * sinc * window;
    }
    y[i] = acc;
  }
  return y;
}

// Vowel formants (F1, F2, F3 in Hz) the syllables move between.
constexpr double kVowels[][3] = {{730, 1090, 2440}, {270, 2290, 3010}, {530, 1840, 2480},
                                 {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410}};

// Adds three resonance curves with peaks 1, 1/2 and 1/3 and half-widths of 60, 100 and 140 Hz,
// then divides by the tilt. At 730 Hz with the first vowel the sum is about 1.04 and the tilt
// 1.73, giving 0.60.
double formant_gain(double f, const double (&formants)[3]) {
  double g = 0.0;
  for (int i = 0; i < 3; ++i) {
    const double bw = 60.0 + 40.0 * i;
    const double d = (f - formants[i]) / bw;
    g += (1.0 / (1 + i)) / (1.0 + d * d);
  }
  return g / (1.0 + f / 1000.0);  // spectral tilt of the glottal source
}

std::vector<double> synthetic_speech(double seconds) {
  const size_t n = size_t(seconds * kRate);
  std::vector<double> y(n, 0.0);
  constexpr double kSyllable = 0.22, kGap = 0.06, kWordPause = 0.25;
  constexpr int kSyllablesPerWord = 3;
  std::vector<double> phase(64, 0.0);
  double t0 = 0.15;
  int syllable = 0;
  // A syllable is started only if it ends before the requested length, and the rest stays silent.
  // At 0.5 seconds one fits, from 0.15 to 0.37; the next would run to 0.65.
  while (t0 + kSyllable < seconds) {
    const double (&va)[3] = kVowels[syllable % 6];
    // Pairs the vowels 0 with 1, 2 with 5 and 3 with 4, in both directions, so every syllable
    // glides between two different vowels.
    const double (&vb)[3] = kVowels[(syllable * 5 + 1) % 6];
    const size_t a = size_t(t0 * kRate), b = std::min(n, size_t((t0 + kSyllable) * kRate));
    for (size_t i = a; i < b; ++i) {
      const double u = double(i - a) / double(b - a);  // 0..1 through the syllable
      const double t = double(i) / kRate;
      const double f0 = 120.0 + 25.0 * std::sin(2 * kPi * 0.7 * t) - 15.0 * u;
      double formants[3];
      for (int k = 0; k < 3; ++k) formants[k] = va[k] + (vb[k] - va[k]) * u;
      double s = 0.0;
      // The pitch stays between 80 and 145 Hz, so at most 49 harmonics lie below 4000 Hz and the
      // index stays inside phase.
      for (int h = 1; h < 64 && h * f0 < 4000.0; ++h) {
        // Adding up the phase step by step keeps each harmonic continuous while the pitch glides;
        // computing it from t and the current pitch would not.
        phase[size_t(h)] += 2 * kPi * h * f0 / kRate;
        s += formant_gain(h * f0, formants) * std::sin(phase[size_t(h)]);
      }
      y[i] = s * std::sin(kPi * u);  // syllable envelope
    }
    ++syllable;
    // syllable has already been incremented here, so the long pause follows every third one:
    // starts fall at 0.15, 0.43, 0.71 and then 1.18 seconds.
    t0 += kSyllable + (syllable % kSyllablesPerWord == 0 ? kWordPause : kGap);
  }
  return y;
}

// An all-zero signal is left as it is, since there is no peak to divide by.
void normalise(std::vector<double> &x) {
  double peak = 0.0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  if (peak > 0.0)
    for (double &v : x) v *= kPeak / peak;
}

std::vector<int16_t> to_pcm(const std::vector<double> &x) {
  std::vector<int16_t> s(x.size());
  // Clamping before the cast keeps loud noisy samples in range: 40000 becomes 32767 instead of
  // wrapping to a negative value.
  for (size_t i = 0; i < x.size(); ++i) s[i] = int16_t(std::lround(std::clamp(x[i], -32768.0, 32767.0)));
  return s;
}

bool write(const std::string &path, const std::vector<int16_t> &s, std::string &error) {
  nntool::OutputFile f;
  nntool::Pcm pcm;
  pcm.samples = s;
  pcm.rate = kRate;
  // The order matters: the data goes to the temporary path, and commit is reached only if creating
  // and writing both succeeded.
  return f.create(path, error) && nntool::write_wav(f.temp_path(), pcm, error) && f.commit(error);
}

}  // namespace

int main(int argc, char **argv) {
  std::string clean_path, noisy_path, speech_path;
  double snr = 5.0, seconds = 4.0;
  unsigned seed = 1;
  CLI::App app{"Makes a 16 kHz mono speech-like test signal and a copy with white Gaussian noise at a given SNR.\n\n"
               "Exit status: 0 done; 1 failed (nothing written); 2 usage error.",
               kTool};
  app.footer(nntool::kPartialFileNote);
  app.add_option("CLEAN", clean_path, "output: the clean signal")->required();
  app.add_option("NOISY", noisy_path, "output: the signal with noise")->required();
  app.add_option("--speech", speech_path, "mono sound file to use as the speech (any rate; resampled)");
  app.add_option("--snr", snr, "signal-to-noise ratio of NOISY in dB")->capture_default_str();
  app.add_option("--seconds", seconds, "length of the synthetic speech")->check(CLI::Range(0.5, 600.0))->capture_default_str();
  app.add_option("--seed", seed, "noise seed")->capture_default_str();
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;

  std::string error;
  std::vector<double> clean;
  if (!speech_path.empty()) {
    nntool::Pcm speech;
    if (!nntool::read_wav(speech_path, speech, error)) return nntool::fail(kTool, error);
    clean = resample(speech.samples, speech.rate);
  } else {
    clean = synthetic_speech(seconds);
  }
  normalise(clean);

  double power = 0.0;
  for (double v : clean) power += v * v;
  power /= double(clean.size());
  // The mean power includes the pauses, so within syllables the ratio is higher than asked. At 20
  // dB sigma is a tenth of the signal's RMS value, at 5 dB about 0.56 of it.
  const double sigma = std::sqrt(power / std::pow(10.0, snr / 10.0));
  // The same seed repeats the same noise with a given standard library; the normal distribution's
  // algorithm may differ between libraries.
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<double> noisy(clean);
  for (double &v : noisy) v += noise(gen);

  if (!write(clean_path, to_pcm(clean), error) || !write(noisy_path, to_pcm(noisy), error))
    return nntool::fail(kTool, error);
  std::printf("%s: %.2f s of %s, noise at %.1f dB SNR\n", kTool, double(clean.size()) / kRate,
              speech_path.empty() ? "synthetic voiced speech" : "resampled speech", snr);
  return nntool::kExitOk;
}
