// SPDX-License-Identifier: BSD-3-Clause
// A suppressor host whose forward call costs nothing: it hands back fixed
// mask logits and state at once, in the order of the call's path, so that a
// benchmark or an instruction count sees the library's own work alone.
#ifndef NN_BENCH_FREE_HOST_H
#define NN_BENCH_FREE_HOST_H

#include <array>
#include <vector>

#include "audio_net_ns.h"
#include "nn_lib.h"

namespace free_host {

constexpr int kFeatures = 2 * 257 * 8;
constexpr int kStateValues = 2 * 192;

struct Answers {
  nn_lib lib{};
  std::vector<float> logits = std::vector<float>(kFeatures, 1.0f);
  std::array<float, kStateValues> hidden{}, cell{};
  nn_raw_outputs fixed_order{}, float_order{};
};
inline Answers answers;

inline int raw_init(nn_lib *, nn_word, int32_t, const nn_tensor_cfg *, int32_t *handle) {
  *handle = 1;
  return 0;
}
inline int raw_load(nn_lib *, int32_t, nn_word, nn_word, nn_word, nn_word, int32_t) { return 0; }
inline const nn_raw_outputs *raw_forward(nn_lib *, int32_t, const nn_tensor_buf *bufs) {
  return bufs[0].size == sizeof(float) * kFeatures ? &answers.float_order : &answers.fixed_order;
}
inline int raw_close(nn_lib *, int32_t) { return 0; }

inline const nn_lib_ops kOps = {nullptr, nullptr, nullptr,  nullptr,  nullptr,     nullptr,  nullptr,
                                nullptr, nullptr, raw_init, raw_load, raw_forward, raw_close};

// Opens the suppressor on the free host; 0 on success.
inline int open() {
  answers.lib.ops = &kOps;
  answers.fixed_order = {{answers.hidden.data(), answers.cell.data(), answers.logits.data()}};
  answers.float_order = {{answers.logits.data(), answers.hidden.data(), answers.cell.data()}};
  return audio_net_ns_open(&answers.lib, 0, 0, 0, 0, 0);
}

}  // namespace free_host

#endif  // NN_BENCH_FREE_HOST_H
