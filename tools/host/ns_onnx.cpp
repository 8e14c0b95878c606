// SPDX-License-Identifier: BSD-3-Clause
// ONNX suppressor back end: the library's three tensors go to the model
// inputs of the same names, the model's "mask", "h" and "c" come back.
//
// The tensors are matched by the library's own descriptor table, read at
// nn_raw_init: each descriptor's name is a model input whose shape is the
// descriptor's dims reversed (ONNX lists the outermost dimension first). The
// host has already turned 16-bit values into q / 2^frac_bits of their
// descriptor, so the model sees exactly what the fixed-point tensors mean.

#include <cstring>
#include <vector>

#include "onnx_host.h"
#include "onnx_net.h"

namespace nnhost {
namespace {

constexpr int kTensors = 3;  // input, hidden state, cell state: in descriptor order
constexpr int kDims = 4;

std::vector<int64_t> model_shape(const nn_tensor_cfg &cfg) {
  std::vector<int64_t> shape;
  for (int d = kDims - 1; d >= 0; --d) shape.push_back(cfg.dims[d]);
  return shape;
}

std::string descriptor_name(const nn_tensor_cfg &cfg) {
  return std::string(cfg.name, strnlen(cfg.name, sizeof cfg.name));
}

class OnnxSuppressor final : public NsBackend {
 public:
  bool load(const std::string &model, std::string &error) {
    if (!net_.load(model, error)) return false;
    return net_.check_outputs({std::begin(kNsOutputNames), std::end(kNsOutputNames)}, error);
  }

  bool set_up(const nn_tensor_cfg *cfg, int count, std::string &error) override {
    if (count != kTensors) {
      error = "onnx host: the library describes " + std::to_string(count) + " tensors, the model contract has " +
              std::to_string(kTensors);
      return false;
    }
    if (int(net_.info().inputs.size()) != kTensors) {
      error = net_.path() + ": the model has " + std::to_string(net_.info().inputs.size()) + " inputs (" +
              tensors_text(net_.info().inputs) + "), the library hands over " + std::to_string(kTensors);
      return false;
    }
    for (int t = 0; t < kTensors; ++t) {
      inputs_[t].name = descriptor_name(cfg[t]);
      shapes_[t] = model_shape(cfg[t]);
      inputs_[t].shape.assign(shapes_[t].begin(), shapes_[t].end());
      const std::string what = "the library's tensor " + std::to_string(t) + " (descriptor dims " +
                               std::to_string(cfg[t].dims[0]) + ", " + std::to_string(cfg[t].dims[1]) + ", " +
                               std::to_string(cfg[t].dims[2]) + ", " + std::to_string(cfg[t].dims[3]) + ")";
      if (!net_.check_input(inputs_[t].name, shapes_[t], what, error)) return false;
    }
    return true;
  }

  bool answer(const NsRequest &rq, NsAnswer &an, std::string &error) override {
    if (inputs_[0].name.empty()) {
      error = "onnx host: a forward call before the descriptor table was seen";
      return false;
    }
    inputs_[0].data = rq.features;
    inputs_[1].data = rq.h;
    inputs_[2].data = rq.c;
    const std::vector<OnnxNet::Input> inputs(std::begin(inputs_), std::end(inputs_));
    if (!net_.run(inputs, {std::begin(kNsOutputNames), std::end(kNsOutputNames)}, error)) return false;
    float *out[kTensors] = {an.mask_logits, an.h, an.c};
    for (int t = 0; t < kTensors; ++t)
      if (!net_.take_output(size_t(t), shapes_[t], out[t], error)) return false;
    return true;
  }

 private:
  OnnxNet net_;
  OnnxNet::Input inputs_[kTensors] = {};
  std::vector<int64_t> shapes_[kTensors];
};

}  // namespace

std::unique_ptr<NsBackend> make_ns_onnx(const std::string &model, std::string &error) {
  auto backend = std::make_unique<OnnxSuppressor>();
  if (!backend->load(model, error)) return nullptr;
  return backend;
}

}  // namespace nnhost
