/* SPDX-License-Identifier: BSD-3-Clause */
// An ONNX model run by OpenCV's dnn module, as the ONNX back ends use it:
// load with the model's own declarations, run with named float inputs, and
// take each named output only after checking its shape and its values.
#ifndef NN_TOOLS_ONNX_NET_H
#define NN_TOOLS_ONNX_NET_H

#include <opencv2/dnn.hpp>

#include <string>
#include <vector>

#include "onnx_model_info.h"

namespace nnhost {

class OnnxNet {
 public:
  // Reads the declarations and loads the model into OpenCV.
  bool load(const std::string &path, std::string &error);

  const OnnxModelInfo &info() const { return info_; }
  const std::string &path() const { return path_; }

  // Checks that the model has an input of this name and shape (open
  // dimensions match anything); what names the library's side of the match.
  bool check_input(const std::string &name, const std::vector<int64_t> &shape, const std::string &what,
                   std::string &error) const;
  // Checks that the model declares these outputs.
  bool check_outputs(const std::vector<std::string> &names, std::string &error) const;

  struct Input {
    std::string name;
    std::vector<int> shape;
    const float *data;
  };
  // Runs the model; outputs() then holds the named outputs in order.
  bool run(const std::vector<Input> &inputs, const std::vector<std::string> &outputs, std::string &error);
  // Copies output k into out after checking that its shape is the expected
  // one once dimensions of size 1 are dropped, and that every value is finite.
  bool take_output(size_t k, const std::vector<int64_t> &expected, float *out, std::string &error) const;

 private:
  std::string path_;
  OnnxModelInfo info_;
  cv::dnn::Net net_;
  std::vector<std::string> output_names_;
  std::vector<cv::Mat> outputs_;
};

}  // namespace nnhost

#endif  // NN_TOOLS_ONNX_NET_H
