// SPDX-License-Identifier: BSD-3-Clause
// Transparent suppressor host: masks that give back the input wherever the
// mask range allows.
//
// The library resynthesises the amplitude expm1(mask * mag) from the
// compressed magnitude mag = g * log1p(|X|) / 1.35, so a magnitude mask of
// 1.35 / g restores |X| exactly. That needs a mask below 1, which holds only
// where the gain exceeds 1.35 (bins 12..137, gain 1.4); elsewhere the mask is
// capped just below 1 and the amplitude comes back as (1 + |X|)^(g/1.35) - 1.
// The phase mask is 1, from a large logit.

#include <cmath>

#include "bin_gain.h"
#include "ns_exchange.h"

namespace nnhost {
namespace {

double logit(double p) { return std::log(p / (1.0 - p)); }

class TransparentBackend final : public NsBackend {
 public:
  TransparentBackend() {
    for (int k = 0; k < kBins; ++k) {
      const double mask = std::fmin(kMagDivisor / double(bin_gain(k)), kMaskCap);
      for (int f = 0; f < kFrames; ++f) {
        logits_[feature_index(0, k, f)] = float(logit(mask));
        logits_[feature_index(1, k, f)] = kPhaseKeepLogit;
      }
    }
  }

  bool answer(const NsRequest &request, NsAnswer &answer, std::string &) override {
    for (int i = 0; i < kFeatureValues; ++i) answer.mask_logits[i] = logits_[i];
    // The state is handed back unchanged: nothing here is recurrent.
    for (int i = 0; i < kStateValues; ++i) {
      answer.h[i] = request.h[i];
      answer.c[i] = request.c[i];
    }
    return true;
  }

 private:
  float logits_[kFeatureValues];
};

}  // namespace

std::unique_ptr<NsBackend> make_transparent_backend() {
  return std::make_unique<TransparentBackend>();
}

}  // namespace nnhost
