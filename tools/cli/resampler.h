/* SPDX-License-Identifier: BSD-3-Clause */
// Streaming sample-rate conversion with libsamplerate's best sinc converter.
// Its output is aligned with its input (an impulse at input time t comes out
// at t * ratio); it only holds back the samples it still needs lookahead for.
#ifndef NN_TOOLS_RESAMPLER_H
#define NN_TOOLS_RESAMPLER_H

#include <string>
#include <vector>

struct SRC_STATE_tag;

namespace nntool {

class Resampler {
 public:
  Resampler() = default;
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;

  bool open(int from_rate, int to_rate, std::string &error);
  // Converts n samples (and, with end set, flushes the lookahead) and
  // appends what comes out to out.
  bool process(const float *in, long n, bool end, std::vector<float> &out, std::string &error);

 private:
  SRC_STATE_tag *state_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> chunk_;
};

}  // namespace nntool

#endif  // NN_TOOLS_RESAMPLER_H
