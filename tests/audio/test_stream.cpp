// SPDX-License-Identifier: BSD-3-Clause
// End to end through the shared library: a host whose masks undo the analysis
// compression gives back the input, 384 samples late.
#include <array>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "fake_host.h"
#include "tavimor_NS_lib.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kLatency = AUDIO_NET_NS_LATENCY;
constexpr int kBlocks = 12;
constexpr double kRate = 16000.0;
constexpr float kLargeLogit = 30.0f;  // logistic rounds to exactly 1 in single precision

// Magnitude mask 1.35 / gain undoes the per-bin gain of the compressed
// magnitude; that is possible only where the gain exceeds 1.35 (bins 12..137,
// 375 Hz to 4.3 kHz at 16 kHz). Elsewhere the mask is 1.
std::vector<float> transparent_logits() {
  Denoise dn;  // for the library's own gain curve
  std::vector<float> logits(kFeatures);
  for (int k = 0; k < kBins; ++k) {
    const double p = 1.35 / dn.bin_gain[k];
    const float mag_logit = p < 1.0 ? static_cast<float>(std::log(p / (1.0 - p))) : kLargeLogit;
    for (int f = 0; f < kFrames; ++f) {
      logits[(0 * kBins + k) * kFrames + f] = mag_logit;
      logits[(1 * kBins + k) * kFrames + f] = kLargeLogit;
    }
  }
  return logits;
}

double snr_db(const std::vector<int16_t> &ref, const std::vector<int16_t> &got) {
  double sig = 0.0, err = 0.0;
  for (size_t i = 0; i < ref.size(); ++i) {
    sig += static_cast<double>(ref[i]) * ref[i];
    err += (static_cast<double>(got[i]) - ref[i]) * (static_cast<double>(got[i]) - ref[i]);
  }
  return 10.0 * std::log10(sig / err);
}

TEST(Stream, TransparentMasksReconstructTheInputDelayedBy384) {
  std::vector<float> logits = transparent_logits();
  std::array<float, 384> hidden{}, cell{};
  nn_raw_outputs answer{};
  fake::FakeHost host;
  host.copy_tensors = false;
  host.raw_forward = [&](int32_t, const nn_tensor_buf *bufs) -> const nn_raw_outputs * {
    const bool float_path = bufs[0].size == sizeof(float) * kFeatures;
    answer = float_path ? nn_raw_outputs{{logits.data(), hidden.data(), cell.data()}}
                        : nn_raw_outputs{{hidden.data(), cell.data(), logits.data()}};
    return &answer;
  };
  ASSERT_EQ(audio_net_ns_open(host.lib(), 0, 0, 0, 0, 0), 0);

  // Two tones well inside the reconstructable band (bins 32 and 80).
  std::vector<int16_t> in(kBlocks * kBlock), out(in.size());
  for (size_t n = 0; n < in.size(); ++n)
    in[n] = static_cast<int16_t>(std::lround(8000.0 * std::sin(2 * M_PI * 1000.0 * n / kRate) +
                                             3000.0 * std::sin(2 * M_PI * 2500.0 * n / kRate + 1)));
  for (int b = 0; b < kBlocks; ++b) {
    // Alternate the paths: they share history and overlap-add memory.
    const auto call = b % 2 ? &audio_net_ns_prcess_float32 : &audio_net_ns_prcess;
    ASSERT_EQ(call(&in[b * kBlock], &out[b * kBlock], 100), 0);
  }
  ASSERT_EQ(audio_net_close(), 0);

  // From the second block on every output sample is a finished sum of four
  // frames of the stream; compare with the input 384 samples earlier.
  std::vector<int16_t> ref(in.begin() + kBlock - kLatency, in.end() - kLatency);
  std::vector<int16_t> got(out.begin() + kBlock, out.end());
  const double snr = snr_db(ref, got);
  // What is left is the one-LSB dither plus truncation toward zero (about
  // 1.1 LSB rms against a 6 kRMS signal: ~74 dB) and the tones' window
  // leakage into bins outside the band, which is far below that.
  EXPECT_GT(snr, 70.0);
  RecordProperty("snr_db", std::to_string(snr));
}

}  // namespace
