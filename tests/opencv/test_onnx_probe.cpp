// SPDX-License-Identifier: BSD-3-Clause
// OpenCV's dnn module, as the reference host links it, loads an ONNX model and
// runs it to the values NumPy computes from the model's definition. The same
// test runs natively and cross-built under qemu-arm, so both builds of OpenCV
// are held to the same independent values.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace {

constexpr int kInputShape[] = {1, 2, 6, 5};
constexpr int kFeatures = 2 * 6 * 5;
constexpr int kConvOutputs = 3 * 6 * 5;
constexpr int kGateOutputs = 4;
// NumPy works in double; OpenCV in single precision with its own kernels.
constexpr float kTolerance = 1e-5f;

// The input the generator uses: exact binary fractions.
cv::Mat probe_input() {
  cv::Mat x(4, kInputShape, CV_32F);
  float *p = x.ptr<float>();
  for (int i = 0; i < kFeatures; ++i) p[i] = static_cast<float>((i * 37) % 101 - 50) / 64.0f;
  return x;
}

std::vector<float> read_floats(const char *path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(float),
            reinterpret_cast<char *>(values.data()));
  return values;
}

void expect_near_all(const cv::Mat &got, const float *want, int count, const char *name) {
  ASSERT_EQ(static_cast<int>(got.total()), count) << name;
  const float *g = got.ptr<float>();
  for (int i = 0; i < count; ++i) EXPECT_NEAR(g[i], want[i], kTolerance) << name << "[" << i << "]";
}

TEST(OnnxProbe, ForwardMatchesNumPy) {
  const std::vector<float> expected = read_floats(NN_PROBE_EXPECTED);
  ASSERT_EQ(expected.size(), static_cast<size_t>(kConvOutputs + kGateOutputs));

  cv::dnn::Net net = cv::dnn::readNetFromONNX(NN_PROBE_MODEL);
  ASSERT_FALSE(net.empty());
  net.setInput(probe_input(), "x");
  std::vector<cv::Mat> outputs;
  net.forward(outputs, std::vector<cv::String>{"y", "z"});
  ASSERT_EQ(outputs.size(), 2u);

  const std::vector<int> conv_shape(outputs[0].size.p, outputs[0].size.p + outputs[0].dims);
  EXPECT_EQ(conv_shape, (std::vector<int>{1, 3, 6, 5}));
  expect_near_all(outputs[0], expected.data(), kConvOutputs, "y");
  expect_near_all(outputs[1], expected.data() + kConvOutputs, kGateOutputs, "z");
}

TEST(OnnxProbe, MissingModelIsAnError) {
  EXPECT_THROW(cv::dnn::readNetFromONNX("no-such-model.onnx"), cv::Exception);
}

}  // namespace
