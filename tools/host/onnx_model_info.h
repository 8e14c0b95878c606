/* SPDX-License-Identifier: BSD-3-Clause */
// What an ONNX model file declares about itself: its graph inputs and outputs
// (names, shapes) and its metadata_props. OpenCV's dnn module loads and runs a
// model but does not tell these, and the host needs them to check a model
// against the library's tensors with a message that names both sides.
#ifndef NN_TOOLS_ONNX_MODEL_INFO_H
#define NN_TOOLS_ONNX_MODEL_INFO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nnhost {

// A dimension the model leaves open (a named or missing size).
constexpr int64_t kOpenDim = -1;

struct OnnxTensorInfo {
  std::string name;
  std::vector<int64_t> shape;  // outermost first; kOpenDim where not fixed
};

struct OnnxModelInfo {
  std::vector<OnnxTensorInfo> inputs;  // graph inputs that are not initializers
  std::vector<OnnxTensorInfo> outputs;
  std::map<std::string, std::string> metadata;
};

// Reads the model's declarations (the protobuf wire format of ModelProto),
// and checks that every stored tensor (initializers, Constant values) holds
// what its dimensions promise (onnx_tensor_check.h): error names the first
// that does not.
bool read_onnx_model_info(const std::string &path, OnnxModelInfo &info, std::string &error);

const OnnxTensorInfo *find_tensor(const std::vector<OnnxTensorInfo> &list, const std::string &name);

// "[1, 2, 257, 8]", open dimensions as "?".
std::string shape_text(const std::vector<int64_t> &shape);
// "\"input\" [1, 2, 257, 8], \"h0\" [2, 1, 192, 1]".
std::string tensors_text(const std::vector<OnnxTensorInfo> &list);

// The shape without its dimensions of size 1.
std::vector<int64_t> without_unit_dims(const std::vector<int64_t> &shape);

}  // namespace nnhost

#endif  // NN_TOOLS_ONNX_MODEL_INFO_H
