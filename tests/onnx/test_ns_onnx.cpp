// SPDX-License-Identifier: BSD-3-Clause
// The ONNX suppressor back end in process: the reference host's operation
// table driven as the library drives it, with descriptor tables and tensors
// made up by the test, against ns_linear.onnx, whose answers are
//   mask = 2 input + 0.25,  h = 0.5 h0 + 0.0625 c0,  c = 0.5 c0 + h0
// with products exact in float, so they are computed here bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ns_descriptors.h"
#include "ns_exchange.h"
#include "onnx_host.h"
#include "reference_host.h"

namespace {

using namespace nnhost;

std::string model(const char *name) { return std::string(ONNX_MODELS_DIR) + "/" + name; }

// A host with the model, set up with cfg; empty error when it worked.
struct Session {
  ReferenceHost host;
  int32_t handle = 0;
  std::string error;

  Session(const std::string &path, const std::vector<nn_tensor_cfg> &cfg) {
    auto backend = make_ns_onnx(path, error);
    if (!backend) return;
    host.set_ns_backend(std::move(backend));
    if (host.lib()->ops->nn_raw_init(host.lib(), 0, 3, cfg.data(), &handle) != 0) error = host.error();
  }

  const nn_raw_outputs *forward(const void *input, uint32_t input_bytes, const void *h, const void *c,
                                uint32_t state_bytes) {
    const nn_tensor_buf bufs[3] = {{0, const_cast<void *>(input), input_bytes, 0, 0},
                                   {0, const_cast<void *>(h), state_bytes, 0, 0},
                                   {0, const_cast<void *>(c), state_bytes, 0, 0}};
    return host.lib()->ops->nn_raw_forward(host.lib(), handle, bufs);
  }
};

// Fixed-point values over the whole range, ends included.
std::vector<int16_t> spread(size_t n, int seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(int32_t((i * 7919u + unsigned(seed) * 104729u) % 65536u) - 32768);
  v[0] = -32768;
  v[1] = 32767;
  v[2] = 1;
  v[3] = -1;
  return v;
}

float scaled(int16_t q, int bits) {
  float v = float(q);
  for (int b = 0; b < bits; ++b) v /= 2.0f;  // exact: halving a float
  return v;
}

// Each tensor is read with its own descriptor's fractional bits, and the
// 16-bit path's answers come back in the order h, c, mask.
TEST(NsOnnx, SixteenBitTensorsAreReadByEachDescriptorsFractionalBits) {
  struct Bits {
    int input, hidden, cell;
  };
  for (const Bits bits : {Bits{14, 15, 5}, Bits{10, 3, 12}}) {
    SCOPED_TRACE("frac bits " + std::to_string(bits.input) + ", " + std::to_string(bits.hidden) + ", " +
                 std::to_string(bits.cell));
    Session s(model("ns_linear.onnx"), ns_descriptors(bits.input, bits.hidden, bits.cell));
    ASSERT_EQ(s.error, "");
    const auto input = spread(kFeatureValues, 1), h0 = spread(kStateValues, 2), c0 = spread(kStateValues, 3);
    const nn_raw_outputs *out = s.forward(input.data(), kInputBytesQ, h0.data(), c0.data(), kStateBytesQ);
    ASSERT_NE(out, nullptr) << s.host.error();
    for (int i = 0; i < kFeatureValues; ++i)
      ASSERT_EQ(out->out[2][i], 2.0f * scaled(input[i], bits.input) + 0.25f) << "mask " << i;
    for (int i = 0; i < kStateValues; ++i) {
      const float h = scaled(h0[i], bits.hidden), c = scaled(c0[i], bits.cell);
      ASSERT_EQ(out->out[0][i], 0.5f * h + 0.0625f * c) << "h " << i;
      ASSERT_EQ(out->out[1][i], 0.5f * c + h) << "c " << i;
    }
  }
}

// A model may leave its batch size open and, as older models do, list its
// initializers among the graph inputs: only the real inputs are matched.
TEST(NsOnnx, AnOpenBatchSizeAndListedInitializersAreAccepted) {
  Session s(model("ns_linear_open.onnx"), ns_descriptors(14, 15, 5));
  ASSERT_EQ(s.error, "");
  const auto input = spread(kFeatureValues, 4), state = spread(kStateValues, 5);
  const nn_raw_outputs *out = s.forward(input.data(), kInputBytesQ, state.data(), state.data(), kStateBytesQ);
  ASSERT_NE(out, nullptr) << s.host.error();
  for (int i = 0; i < kFeatureValues; ++i) ASSERT_EQ(out->out[2][i], 2.0f * scaled(input[i], 14) + 0.25f) << i;
}

// The float path hands its values on unchanged and takes mask, h, c.
TEST(NsOnnx, FloatTensorsGoThroughAsTheyAreAndComeBackMaskFirst) {
  Session s(model("ns_linear.onnx"), ns_descriptors(14, 15, 5));
  ASSERT_EQ(s.error, "");
  std::vector<float> input(kFeatureValues), h0(kStateValues), c0(kStateValues);
  for (int i = 0; i < kFeatureValues; ++i) input[size_t(i)] = 0.001f * float(i % 997) - 0.4f;
  for (int i = 0; i < kStateValues; ++i) {
    h0[size_t(i)] = 1.0f / float(i + 3);
    c0[size_t(i)] = -3.7f + 0.01f * float(i);
  }
  const nn_raw_outputs *out = s.forward(input.data(), kInputBytesFloat, h0.data(), c0.data(), kStateBytesFloat);
  ASSERT_NE(out, nullptr) << s.host.error();
  for (int i = 0; i < kFeatureValues; ++i) ASSERT_EQ(out->out[0][i], 2.0f * input[size_t(i)] + 0.25f) << i;
  for (int i = 0; i < kStateValues; ++i) {
    ASSERT_EQ(out->out[1][i], 0.5f * h0[size_t(i)] + 0.0625f * c0[size_t(i)]) << i;
    ASSERT_EQ(out->out[2][i], 0.5f * c0[size_t(i)] + h0[size_t(i)]) << i;
  }
}

// Models that do not fit are refused at set-up or at the forward call, with
// a message that names what the model has and what was expected.
TEST(NsOnnx, ModelsThatDoNotFitAreRefusedWithBothSides) {
  struct Case {
    const char *model;
    bool at_set_up;
    const char *message;
  };
  const Case cases[] = {
      {"ns_wrong_name.onnx", true,
       "has no input \"input\" [1, 2, 257, 8] for the library's tensor 0 (descriptor dims 8, 257, 2, 1); its "
       "inputs: \"features\" [1, 2, 257, 8], \"h0\" [2, 1, 192, 1], \"c0\" [2, 1, 192, 1]"},
      {"ns_wrong_shape.onnx", true,
       "model input \"h0\" is [2, 1, 96, 2], expected [2, 1, 192, 1] for the library's tensor 1 (descriptor dims "
       "1, 192, 1, 2)"},
      {"ns_nan.onnx", false, "model output \"mask\" holds 4112 of 4112 values that are not finite numbers"},
      {"ns_bad_output.onnx", false, "model output \"h\" is [384, 1], expected [2, 1, 192, 1]"},
      {"det_boxes.onnx", false, "the model has no output \"mask\""},
  };
  const auto input = spread(kFeatureValues, 1), state = spread(kStateValues, 2);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    std::string error;
    if (!make_ns_onnx(model(c.model), error)) {
      EXPECT_NE(error.find(c.message), std::string::npos) << error;
      continue;
    }
    Session s(model(c.model), ns_descriptors(14, 15, 5));
    if (c.at_set_up) {
      EXPECT_NE(s.error.find(c.message), std::string::npos) << s.error;
      continue;
    }
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.forward(input.data(), kInputBytesQ, state.data(), state.data(), kStateBytesQ), nullptr);
    EXPECT_NE(s.host.error().find(c.message), std::string::npos) << s.host.error();
  }
}

TEST(NsOnnx, FilesThatAreNoModelAreRefused) {
  std::string error;
  EXPECT_EQ(make_ns_onnx(model("no_such.onnx"), error), nullptr);
  EXPECT_NE(error.find("no_such.onnx: cannot open the model"), std::string::npos) << error;
  EXPECT_EQ(make_ns_onnx(model("det_boxes.json"), error), nullptr);
  EXPECT_NE(error.find("det_boxes.json: not an ONNX model"), std::string::npos) << error;
}

}  // namespace
