/* SPDX-License-Identifier: BSD-3-Clause */
// Whether a tensor stored in an ONNX file (an initializer, or the value of a
// Constant node) holds as many values as its dimensions and element type
// promise. OpenCV's importer trusts the dimensions and copies that many
// values out of whatever the file holds, so a tensor that claims more than it
// stores has it read past the end of its buffer: the host refuses such a file
// before OpenCV sees it.
#ifndef NN_TOOLS_ONNX_TENSOR_CHECK_H
#define NN_TOOLS_ONNX_TENSOR_CHECK_H

#include <string>

#include "protobuf_reader.h"

namespace nnhost {

// tensor: the bytes of one TensorProto. what names it in the message
// ("initializer", "value of node \"Constant_3\""), followed by its name when it
// has one. False with error set when the stored values do not match, are kept
// in an external file, or the element type is not one ONNX defines.
bool check_tensor_data(pb::Reader tensor, const std::string &what, std::string &error);

}  // namespace nnhost

#endif  // NN_TOOLS_ONNX_TENSOR_CHECK_H
