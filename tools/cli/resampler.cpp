// SPDX-License-Identifier: BSD-3-Clause
// libsamplerate in streaming mode.

#include "resampler.h"

#include <samplerate.h>

namespace nntool {
namespace {

constexpr long kOutChunk = 8192;

}  // namespace

Resampler::~Resampler() {
  if (state_ != nullptr) src_delete(state_);
}

bool Resampler::open(int from_rate, int to_rate, std::string &error) {
  int rc = 0;
  state_ = src_new(SRC_SINC_BEST_QUALITY, 1, &rc);
  if (state_ == nullptr) {
    error = std::string("resampler: ") + src_strerror(rc);
    return false;
  }
  ratio_ = double(to_rate) / double(from_rate);
  chunk_.resize(size_t(kOutChunk));
  return true;
}

bool Resampler::process(const float *in, long n, bool end, std::vector<float> &out, std::string &error) {
  // The converter takes what fits in its output chunk; call until it has
  // taken all input and, at the end, given all output.
  for (;;) {
    SRC_DATA d{};
    d.data_in = in;
    d.input_frames = n;
    d.data_out = chunk_.data();
    d.output_frames = kOutChunk;
    d.src_ratio = ratio_;
    d.end_of_input = end ? 1 : 0;
    if (const int rc = src_process(state_, &d); rc != 0) {
      error = std::string("resampler: ") + src_strerror(rc);
      return false;
    }
    out.insert(out.end(), chunk_.begin(), chunk_.begin() + d.output_frames_gen);
    in += d.input_frames_used;
    n -= d.input_frames_used;
    const bool drained = end ? d.output_frames_gen == 0 : d.output_frames_gen < kOutChunk;
    if (n == 0 && drained) return true;
  }
}

}  // namespace nntool
