// SPDX-License-Identifier: BSD-3-Clause
// OpenCV dnn behind the ONNX back ends. OpenCV reports failures by throwing
// cv::Exception; every call into it is caught here and turned into a message.

#include "onnx_net.h"

#include <opencv2/core/utils/logger.hpp>

#include <cmath>

namespace nnhost {
namespace {

// Threads OpenCV runs a network on, set at each load; -1 is OpenCV's own
// choice (every core). The board's other cores belong to the application:
// on armhf a network runs on one thread unless the host is told otherwise.
constexpr int kOpenCvChoice = -1;
#if defined(__arm__)
constexpr int kDefaultThreads = 1;
#else
constexpr int kDefaultThreads = kOpenCvChoice;
#endif
int g_threads = kDefaultThreads;

std::string opencv_says(const cv::Exception &e) { return e.err + " (OpenCV, in " + e.func + ")"; }

std::vector<int64_t> shape_of(const cv::Mat &m) {
  std::vector<int64_t> s;
  for (int i = 0; i < m.dims; ++i) s.push_back(m.size[i]);
  return s;
}

bool same_shape(const std::vector<int64_t> &declared, const std::vector<int64_t> &wanted) {
  if (declared.size() != wanted.size()) return false;
  for (size_t i = 0; i < declared.size(); ++i)
    if (declared[i] != kOpenDim && declared[i] != wanted[i]) return false;
  return true;
}

}  // namespace

bool OnnxNet::load(const std::string &path, std::string &error) {
  path_ = path;
  if (!read_onnx_model_info(path, info_, error)) return false;
  // The importer's notes (such as "a constant was folded") are no concern of
  // a tool's user; its errors come back as exceptions.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  cv::setNumThreads(g_threads);
  try {
    net_ = cv::dnn::readNetFromONNX(path);
  } catch (const cv::Exception &e) {
    error = path + ": OpenCV cannot load the model: " + opencv_says(e);
    return false;
  }
  if (net_.empty()) {
    error = path + ": OpenCV loaded an empty network";
    return false;
  }
  return true;
}

bool OnnxNet::check_input(const std::string &name, const std::vector<int64_t> &shape, const std::string &what,
                          std::string &error) const {
  const OnnxTensorInfo *t = find_tensor(info_.inputs, name);
  if (t == nullptr) {
    error = path_ + ": the model has no input \"" + name + "\" " + shape_text(shape) + " for " + what +
            "; its inputs: " + tensors_text(info_.inputs);
    return false;
  }
  if (!same_shape(t->shape, shape)) {
    error = path_ + ": model input \"" + name + "\" is " + shape_text(t->shape) + ", expected " +
            shape_text(shape) + " for " + what;
    return false;
  }
  return true;
}

bool OnnxNet::check_outputs(const std::vector<std::string> &names, std::string &error) const {
  for (const std::string &name : names) {
    if (find_tensor(info_.outputs, name) == nullptr) {
      error = path_ + ": the model has no output \"" + name + "\"; its outputs: " + tensors_text(info_.outputs);
      return false;
    }
  }
  return true;
}

bool OnnxNet::run(const std::vector<Input> &inputs, const std::vector<std::string> &outputs, std::string &error) {
  output_names_ = outputs;
  try {
    for (const Input &in : inputs) {
      // setInput copies the blob: the caller's buffer is only read.
      const cv::Mat blob(int(in.shape.size()), in.shape.data(), CV_32F, const_cast<float *>(in.data));
      net_.setInput(blob, in.name);
    }
    const std::vector<cv::String> names(outputs.begin(), outputs.end());
    net_.forward(outputs_, names);
  } catch (const cv::Exception &e) {
    error = path_ + ": the model failed to run: " + opencv_says(e);
    return false;
  }
  if (outputs_.size() != outputs.size()) {
    error = path_ + ": the model gave " + std::to_string(outputs_.size()) + " outputs for " +
            std::to_string(outputs.size()) + " requested";
    return false;
  }
  return true;
}

bool OnnxNet::take_output(size_t k, const std::vector<int64_t> &expected, float *out, std::string &error) const {
  const cv::Mat &m = outputs_[k];
  const std::string &name = output_names_[k];
  const std::vector<int64_t> got = shape_of(m);
  if (m.type() != CV_32F || without_unit_dims(got) != without_unit_dims(expected)) {
    error = path_ + ": model output \"" + name + "\" is " + shape_text(got) + (m.type() != CV_32F ? " (not float)" : "") +
            ", expected " + shape_text(expected) + " (dimensions of size 1 may be dropped or added)";
    return false;
  }
  // Outputs are continuous in OpenCV's dnn; a view would not be.
  if (!m.isContinuous()) {
    error = path_ + ": model output \"" + name + "\" is not a continuous tensor";
    return false;
  }
  const float *v = m.ptr<float>();
  const size_t n = m.total();
  size_t bad = 0, first_bad = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]) && bad++ == 0) first_bad = i;
    out[i] = v[i];
  }
  if (bad > 0) {
    error = path_ + ": model output \"" + name + "\" holds " + std::to_string(bad) + " of " + std::to_string(n) +
            " values that are not finite numbers (first at index " + std::to_string(first_bad) + ")";
    return false;
  }
  return true;
}

}  // namespace nnhost
