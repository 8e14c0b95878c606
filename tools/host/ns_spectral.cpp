// SPDX-License-Identifier: BSD-3-Clause
// Spectral suppressor host: a classical estimator standing in for the network.
//
// It sees only what the library hands over, the squashed features, and
// answers with mask logits and a recurrent state, as the network would:
//   1. Undo the squashing and the compression of every bin's magnitude:
//      mag = atanh(feature), |X| = expm1(1.35 * mag / gain), P = |X|^2.
//   2. Track each bin's noise power N by recursive averaging over frames that
//      look like noise (P below kSpeechRatio * N); in other frames N creeps up
//      slowly, so an estimate that started too low recovers.
//   3. Wiener gain from the decision-directed a-priori SNR,
//      xi = a * A_prev^2 / N + (1 - a) * max(P / N - 1, 0), G = xi / (1 + xi),
//      floored at kGainFloor; A = G * |X| is the clean amplitude estimate.
//   4. Turn G into the magnitude mask that makes the library's resynthesis
//      expm1(mask * mag) come out as A, and keep the phase.
//
// The per-bin state crosses blocks in the recurrent state tensors, so the
// library's Q15/Q5 round trip carries it:
//   hidden h[k], k < 257: log(N) / kLogScale, bounded well inside (-1, 1) so
//          Q15 keeps it to 1e-3 in log power; h[257], h[258]: a signature
//          that tells our own state from the model's built-in initial state
//          (whose values are all positive).
//   cell   c[k], k < 257: log(A_prev^2) of the block's last frame, within
//          +-kLogPriorLimit so Q5 (steps of 1/32, at most 1024) holds it;
//          c[383]: a marker of 512. The 16-bit path periodically shrinks the
//          whole cell state by 1024; the marker then reads 0.5, the prior is
//          taken as lost and the next frame starts as if the previous one had
//          been suppressed to the gain floor. The noise estimate, in the hidden state, is not
//          affected.

#include <algorithm>
#include <cmath>

#include "bin_gain.h"
#include "ns_exchange.h"

namespace nnhost {
namespace {

constexpr double kLogScale = 32.0;       // hidden-state encoding of log(N)
constexpr double kHiddenLimit = 0.99;    // |h| stays below 1 in Q15
constexpr double kLogPriorLimit = 30.0;  // cell-state encoding of log(A^2)
constexpr int kSignature0 = kBins;       // h[257]
constexpr int kSignature1 = kBins + 1;   // h[258]
constexpr float kSignatureValue0 = -0.5f;
constexpr float kSignatureValue1 = 0.25f;
constexpr float kSignatureTolerance = 1.0f / 1024.0f;
constexpr int kMarker = kStateValues - 1;  // c[383]
constexpr float kMarkerValue = 512.0f;

constexpr double kNoiseSmoothing = 0.95;  // recursive average over noise frames
constexpr double kSpeechRatio = 4.0;      // P above 4 N counts as speech
constexpr double kNoiseCreep = 1.005;     // per speech frame, about 2.7 dB/s at 16 kHz
constexpr double kNoiseFloor = 1e-7;      // about one LSB of white noise per bin
constexpr double kDecisionWeight = 0.98;  // decision-directed smoothing
constexpr double kGainFloor = 0.1;        // -20 dB at most
constexpr double kFeatureLimit = 1.0 - 1.0 / 32768.0;  // atanh stays finite
constexpr int kInitFirstFrame = 3;        // frames 3..7 of the first block hold no history
constexpr int kInitNeighbours = 4;        // median over +-4 bins keeps tones out of N

double logit(double p) { return std::log(p / (1.0 - p)); }

double bin_power(float feature, int bin) {
  const double f = std::clamp(double(feature), 0.0, kFeatureLimit);
  const double mag = std::atanh(f);
  const double x = std::expm1(mag * kMagDivisor / double(bin_gain(bin)));
  return x * x;
}

// Mask m with expm1(m * g * log1p(|X|) / 1.35) = A.
double magnitude_mask(double x, double a, int bin) {
  const double g = double(bin_gain(bin));
  const double m = x < 1e-6 ? kMagDivisor * (a / std::max(x, 1e-30)) / g
                            : kMagDivisor * std::log1p(a) / (g * std::log1p(x));
  return std::clamp(m, 1e-7, kMaskCap);
}

class SpectralBackend final : public NsBackend {
 public:
  bool answer(const NsRequest &rq, NsAnswer &an, std::string &) override {
    double power[kBins][kFrames];
    for (int k = 0; k < kBins; ++k)
      for (int f = 0; f < kFrames; ++f) power[k][f] = bin_power(rq.features[feature_index(0, k, f)], k);

    if (!read_state(rq)) initial_noise(power);
    for (int f = 0; f < kFrames; ++f) {
      for (int k = 0; k < kBins; ++k) {
        const double gain = wiener_gain(k, power[k][f]);
        const double x = std::sqrt(power[k][f]);
        track_noise(k, power[k][f]);
        an.mask_logits[feature_index(0, k, f)] = float(logit(magnitude_mask(x, gain * x, k)));
        an.mask_logits[feature_index(1, k, f)] = kPhaseKeepLogit;
      }
      have_prior_ = true;
    }
    write_state(an);
    return true;
  }

 private:
  // Reads N and the prior from the state; false when the state is not ours.
  bool read_state(const NsRequest &rq) {
    const bool ours = std::fabs(rq.h[kSignature0] - kSignatureValue0) < kSignatureTolerance &&
                      std::fabs(rq.h[kSignature1] - kSignatureValue1) < kSignatureTolerance;
    if (!ours) return false;
    for (int k = 0; k < kBins; ++k) noise_[k] = std::exp(double(rq.h[k]) * kLogScale);
    have_prior_ = std::fabs(rq.c[kMarker] - kMarkerValue) < 1.0f;
    if (have_prior_)
      for (int k = 0; k < kBins; ++k) prior_[k] = std::exp(double(rq.c[k]));
    return true;
  }

  // First block of a stream: mean power of the frames without history, then
  // the median over neighbouring bins, so that a tone or a harmonic (three or
  // four bins wide) is not taken for noise while broadband noise is.
  void initial_noise(const double (&power)[kBins][kFrames]) {
    double mean[kBins];
    for (int k = 0; k < kBins; ++k) {
      double sum = 0.0;
      for (int f = kInitFirstFrame; f < kFrames; ++f) sum += power[k][f];
      mean[k] = sum / (kFrames - kInitFirstFrame);
    }
    for (int k = 0; k < kBins; ++k) {
      double near[2 * kInitNeighbours + 1];
      int n = 0;
      for (int j = std::max(0, k - kInitNeighbours); j <= std::min(kBins - 1, k + kInitNeighbours); ++j)
        near[n++] = mean[j];
      std::nth_element(near, near + n / 2, near + n);
      noise_[k] = std::max(near[n / 2], kNoiseFloor);
    }
    have_prior_ = false;
  }

  double wiener_gain(int k, double p) {
    const double posterior = p / noise_[k];
    const double ml = std::max(posterior - 1.0, 0.0);
    // Without a prior (first block, or after the cell state was shrunk) the
    // previous frame is taken to have been suppressed to the floor, which
    // keeps the transition free of a burst of residual noise.
    const double prior = have_prior_ ? prior_[k] : kGainFloor * kGainFloor * p;
    const double xi = kDecisionWeight * prior / noise_[k] + (1.0 - kDecisionWeight) * ml;
    const double gain = std::max(xi / (1.0 + xi), kGainFloor);
    prior_[k] = gain * gain * p;
    return gain;
  }

  void track_noise(int k, double p) {
    if (p < kSpeechRatio * noise_[k])
      noise_[k] = kNoiseSmoothing * noise_[k] + (1.0 - kNoiseSmoothing) * p;
    else
      noise_[k] *= kNoiseCreep;
    noise_[k] = std::max(noise_[k], kNoiseFloor);
  }

  void write_state(NsAnswer &an) const {
    for (int i = 0; i < kStateValues; ++i) an.h[i] = an.c[i] = 0.0f;
    for (int k = 0; k < kBins; ++k) {
      an.h[k] = float(std::clamp(std::log(noise_[k]) / kLogScale, -kHiddenLimit, kHiddenLimit));
      const double lp = prior_[k] > 0.0 ? std::log(prior_[k]) : -kLogPriorLimit;
      an.c[k] = float(std::clamp(lp, -kLogPriorLimit, kLogPriorLimit));
    }
    an.h[kSignature0] = kSignatureValue0;
    an.h[kSignature1] = kSignatureValue1;
    an.c[kMarker] = kMarkerValue;
  }

  // Working copies for one block; the truth between blocks is the state.
  double noise_[kBins] = {};
  double prior_[kBins] = {};
  bool have_prior_ = false;
};

}  // namespace

std::unique_ptr<NsBackend> make_spectral_backend() { return std::make_unique<SpectralBackend>(); }

}  // namespace nnhost
