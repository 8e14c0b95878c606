// SPDX-License-Identifier: BSD-3-Clause
// ns_peers: runs one of two established noise suppressors on a mono 16 kHz
// WAV, for side-by-side evaluation with the library:
//   webrtc    WebRTC audio processing (API 0.3), noise suppression only, at its
//             strongest level (kVeryHigh)
//   speexdsp  the speexdsp preprocessor's denoiser (its default -15 dB limit;
//             gain control and dereverberation off)
// Both take 10 ms frames (160 samples). The output is shifted back by the
// method's own delay (found as the lag of the best cross-correlation with
// clean speech run through it) and has the input's
// length, so it lines up sample for sample with the input.

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "output_file.h"
#include "tool_main.h"
#include "wav_io.h"

namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 160;  // 10 ms

class Suppressor {
 public:
  virtual ~Suppressor() = default;
  virtual bool process(int16_t *frame) = 0;  // in place, kFrame samples
  virtual int delay() const = 0;             // samples
};

class WebRtcSuppressor final : public Suppressor {
 public:
  WebRtcSuppressor() : apm_(webrtc::AudioProcessing::Create()) {
    apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
    apm_->noise_suppression()->Enable(true);
  }
  bool process(int16_t *frame) override {
    webrtc::AudioFrame f;
    f.sample_rate_hz_ = kRate;
    f.num_channels_ = 1;
    f.samples_per_channel_ = kFrame;
    std::memcpy(f.data_, frame, kFrame * sizeof(int16_t));
    if (apm_->ProcessStream(&f) != webrtc::AudioProcessing::kNoError) return false;
    std::memcpy(frame, f.data_, kFrame * sizeof(int16_t));
    return true;
  }
  int delay() const override { return kDelay; }

 private:
  static constexpr int kDelay = 96;  // 256-sample analysis, 160-sample frames
  std::unique_ptr<webrtc::AudioProcessing> apm_;
};

class SpeexSuppressor final : public Suppressor {
 public:
  SpeexSuppressor() : st_(speex_preprocess_state_init(kFrame, kRate)) {
    int on = 1, off = 0;
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(st_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  }
  ~SpeexSuppressor() override { speex_preprocess_state_destroy(st_); }
  bool process(int16_t *frame) override {
    speex_preprocess_run(st_, frame);
    return true;
  }
  int delay() const override { return kDelay; }

 private:
  static constexpr int kDelay = kFrame;
  SpeexPreprocessState *st_;
};

}  // namespace

int main(int argc, char **argv) {
  constexpr const char *kTool = "ns_peers";
  std::string in_path, out_path, method;
  int delay = -1;
  CLI::App app{"Denoises IN (mono 16-bit PCM WAV, 16 kHz) with an established suppressor, "
               "latency-aligned with IN.", kTool};
  app.footer(nntool::kPartialFileNote);
  app.add_option("IN", in_path, "noisy input")->required();
  app.add_option("OUT", out_path, "denoised output")->required();
  app.add_option("--method", method, "webrtc or speexdsp")->required()
      ->check(CLI::IsMember({"webrtc", "speexdsp"}));
  app.add_option("--delay", delay, "samples to shift back instead of the method's own delay");
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;

  std::string error;
  nntool::Pcm pcm;
  if (!nntool::read_wav(in_path, pcm, error)) return nntool::fail(kTool, error);
  if (pcm.rate != kRate) return nntool::fail(kTool, in_path + ": " + std::to_string(pcm.rate) + " Hz, 16000 needed");

  std::unique_ptr<Suppressor> s;
  if (method == "webrtc") s = std::make_unique<WebRtcSuppressor>();
  else s = std::make_unique<SpeexSuppressor>();
  if (delay < 0) delay = s->delay();

  const size_t n = pcm.samples.size();
  const size_t frames = (n + delay + kFrame - 1) / kFrame;
  std::vector<int16_t> buf(frames * kFrame, 0);
  std::copy(pcm.samples.begin(), pcm.samples.end(), buf.begin());
  for (size_t f = 0; f < frames; ++f)
    if (!s->process(&buf[f * kFrame])) return nntool::fail(kTool, method + " refused a frame");

  nntool::Pcm out;
  out.rate = kRate;
  out.samples.assign(buf.begin() + delay, buf.begin() + delay + n);
  nntool::OutputFile file;
  if (!file.create(out_path, error) || !nntool::write_wav(file.temp_path(), out, error) ||
      !file.commit(error))
    return nntool::fail(kTool, error);
  return nntool::kExitOk;
}
