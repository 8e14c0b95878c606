/* SPDX-License-Identifier: BSD-3-Clause */
// One suppressor forward call as the reference host sees it, and the back
// ends that answer it.
#ifndef NN_TOOLS_NS_EXCHANGE_H
#define NN_TOOLS_NS_EXCHANGE_H

#include <cstdint>
#include <memory>
#include <string>

#include "nn_lib.h"

namespace nnhost {

constexpr int kBins = 257;
constexpr int kFrames = 8;
constexpr int kChannels = 2;
constexpr int kFeatureValues = kChannels * kBins * kFrames;  // [2][257][8], frame fastest
constexpr int kStateValues = 384;                            // 2 groups x 192 units
constexpr int kStateGroups = 2;
constexpr int kStateUnits = 192;

// Buffer sizes that tell the two paths apart.
constexpr uint32_t kInputBytesQ = kFeatureValues * 2;      // 8224
constexpr uint32_t kInputBytesFloat = kFeatureValues * 4;  // 16448
constexpr uint32_t kStateBytesQ = kStateValues * 2;        // 768
constexpr uint32_t kStateBytesFloat = kStateValues * 4;    // 1536

inline int feature_index(int channel, int bin, int frame) {
  return (channel * kBins + bin) * kFrames + frame;
}

struct NsRequest {
  unsigned block = 0;       // 0-based count of forward calls
  bool float_path = false;  // float tensors (else 16-bit fixed point)
  // Dequantised on the 16-bit path (q / 2^frac_bits of the tensor's
  // descriptor), copied on the float path.
  float features[kFeatureValues] = {};  // [0] = tanh(mag), [1] = tanh(phase)
  float h[kStateValues] = {};
  float c[kStateValues] = {};
  // The buffers exactly as the library handed them (int16 or float).
  const void *raw_input = nullptr;
  const void *raw_h = nullptr;
  const void *raw_c = nullptr;
};

struct NsAnswer {
  float mask_logits[kFeatureValues] = {};  // [0] magnitude, [1] phase
  float h[kStateValues] = {};
  float c[kStateValues] = {};
};

class NsBackend {
 public:
  virtual ~NsBackend() = default;
  // Sees the library's descriptor table at nn_raw_init, after the host has
  // checked it against the exchange's layout; false fails the set-up.
  virtual bool set_up(const nn_tensor_cfg *cfg, int count, std::string &error) {
    (void)cfg, (void)count, (void)error;
    return true;
  }
  virtual bool answer(const NsRequest &request, NsAnswer &answer, std::string &error) = 0;
  // One line on how the run went, or empty (replay reports its comparison).
  virtual std::string report() const { return {}; }
  // Replay only: whether what the library handed over differed from the
  // recording, and where first.
  virtual bool mismatched() const { return false; }
  virtual std::string first_difference() const { return {}; }
};

// "transparent", "spectral", "replay:DIR" or (where the host is built with
// OpenCV) "onnx:MODEL.onnx"; null and error set otherwise.
std::unique_ptr<NsBackend> make_ns_backend(const std::string &spec, std::string &error);

std::unique_ptr<NsBackend> make_transparent_backend();
std::unique_ptr<NsBackend> make_spectral_backend();
std::unique_ptr<NsBackend> make_ns_replay(const std::string &dir, std::string &error);

// Reads dir in either layout: the streams dir/ns_<what>.npy with a leading
// block axis, or else the older one file per block and tensor,
// dir/ns_NNNNNN_<what>.npy. what is input, h0, c0 (handed over) or
// mask_logits, h, c (answered).
std::string ns_file(const std::string &dir, unsigned block, const char *what);

// Shapes of the recorded tensors.
inline constexpr size_t kFeatureShape[3] = {kChannels, kBins, kFrames};
inline constexpr size_t kStateShape[2] = {kStateGroups, kStateUnits};

}  // namespace nnhost

#endif  // NN_TOOLS_NS_EXCHANGE_H
