// SPDX-License-Identifier: BSD-3-Clause
// Models of realistic structure through the ONNX host against answers that
// numpy worked out from the saved models' nodes in double precision
// (make_models.py --realistic): a two-layer gated recurrent net of 192 units
// on one 16-bit suppressor block, and a small convolutional detector on one
// picture. The same test runs natively and, cross-built, under qemu-arm: both
// builds meeting the same answers within kTolerance shows that OpenCV's
// kernels of the two builds agree with each other. The detector's records
// from OpenCV's tensors must equal those from numpy's, in every build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "DB_PPVPD.h"
#include "npy.h"
#include "ns_descriptors.h"
#include "ns_exchange.h"
#include "onnx_host.h"
#include "reference_host.h"

namespace {

using namespace nnhost;

// Largest difference allowed between a tensor value from OpenCV (single
// precision) and numpy's.
constexpr float kTolerance = 1e-4f;
constexpr int kInputBits = 14, kHiddenBits = 15, kCellBits = 5;
constexpr int kMaxRecords = 100;

std::string file(const std::string &name) { return std::string(ONNX_REALISTIC_DIR) + "/" + name; }

NpyArray load(const std::string &name) {
  NpyArray a;
  std::string error;
  EXPECT_TRUE(read_npy(file(name), a, error)) << error;
  return a;
}

// Largest |got - want| over n values; fails when the counts differ.
float max_difference(const float *got, const std::vector<float> &want, size_t n) {
  EXPECT_EQ(want.size(), n);
  float worst = 0.0f;
  for (size_t i = 0; i < std::min(n, want.size()); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  return worst;
}

TEST(OnnxReference, RecurrentSuppressorBlockMatchesNumpy) {
  std::string error;
  auto backend = make_ns_onnx(file("ns_gru2x192.onnx"), error);
  ASSERT_NE(backend, nullptr) << error;
  ReferenceHost host;
  host.set_ns_backend(std::move(backend));
  const auto cfg = ns_descriptors(kInputBits, kHiddenBits, kCellBits);
  int32_t handle = 0;
  ASSERT_EQ(host.lib()->ops->nn_raw_init(host.lib(), 0, 3, cfg.data(), &handle), 0) << host.error();

  const NpyArray input = load("ns_gru2x192_input.npy"), h0 = load("ns_gru2x192_h0.npy"),
                 c0 = load("ns_gru2x192_c0.npy");
  ASSERT_EQ(input.i16.size(), size_t(kFeatureValues));
  ASSERT_EQ(h0.i16.size(), size_t(kStateValues));
  ASSERT_EQ(c0.i16.size(), size_t(kStateValues));
  const nn_tensor_buf bufs[3] = {{0, const_cast<int16_t *>(input.i16.data()), kInputBytesQ, 0, 0},
                                 {0, const_cast<int16_t *>(h0.i16.data()), kStateBytesQ, 0, 0},
                                 {0, const_cast<int16_t *>(c0.i16.data()), kStateBytesQ, 0, 0}};
  const nn_raw_outputs *out = host.lib()->ops->nn_raw_forward(host.lib(), handle, bufs);
  ASSERT_NE(out, nullptr) << host.error();
  // The 16-bit path's order: h, c, mask.
  const struct {
    const char *name;
    int entry;
    size_t values;
  } answers[] = {{"h", 0, kStateValues}, {"c", 1, kStateValues}, {"mask", 2, kFeatureValues}};
  for (const auto &a : answers) {
    const float d = max_difference(out->out[a.entry], load(std::string("ns_gru2x192_") + a.name + ".npy").f32,
                                   a.values);
    EXPECT_LE(d, kTolerance) << a.name;
    std::printf("suppressor %s: largest difference from numpy %.3g\n", a.name, double(d));
  }
}

// Six fixed tensors for the post-processor: numpy's answers.
class FixedTensors : public DetectorBackend {
 public:
  explicit FixedTensors(std::vector<std::vector<float>> t) : t_(std::move(t)) {}
  bool tensors(const DetectorRequest &, float *table[kDetectorTensors], std::string &) override {
    for (int e = 0; e < kDetectorTensors; ++e) table[e] = t_[size_t(e)].data();
    return true;
  }

 private:
  std::vector<std::vector<float>> t_;
};

// The records DB_PPVPD_process writes for frame with the given back end.
std::vector<_PPVD_RESULT> records(std::unique_ptr<DetectorBackend> backend, const Frame &frame) {
  ReferenceHost host;
  host.set_detector_backend(std::move(backend));
  EXPECT_EQ(DB_PPVPD_init(host.lib(), 0, 0, 0, 0, 0, kNetWidth, kNetHeight), 0) << host.error();
  std::vector<_PPVD_RESULT> out(kMaxRecords);
  const int32_t info[4] = {0, 0, frame.width, frame.height};
  const int n = DB_PPVPD_process(reinterpret_cast<nn_word>(&frame), info, kMaxRecords, out.data());
  EXPECT_GE(n, 0) << host.error();
  DB_PPVPD_uninit();
  out.resize(size_t(std::max(n, 0)));
  return out;
}

TEST(OnnxReference, ConvolutionalDetectorFrameMatchesNumpyAndGivesItsRecords) {
  const NpyArray image = load("det_small_conv_image.npy");
  ASSERT_EQ(image.shape, (std::vector<size_t>{size_t(kNetHeight), size_t(kNetWidth), 3}));
  std::vector<uint8_t> rgb(image.i16.begin(), image.i16.end());
  Frame frame;  // 416 x 544: no resize, so numpy needs no interpolation
  frame.rgb = rgb.data();

  std::vector<std::vector<float>> want;
  for (const char *name : kDetectorOutputNames) want.push_back(load(std::string("det_small_conv_") + name + ".npy").f32);

  std::string error;
  auto backend = make_detector_onnx(file("det_small_conv.onnx"), error);
  ASSERT_NE(backend, nullptr) << error;
  float *table[kDetectorTensors] = {};
  DetectorRequest request;
  request.image = &frame;
  ASSERT_TRUE(backend->tensors(request, table, error)) << error;
  for (int e = 0; e < kDetectorTensors; ++e) {
    const float d = max_difference(table[e], want[size_t(e)], size_t(tensor_floats(e)));
    EXPECT_LE(d, kTolerance) << kDetectorOutputNames[e];
    std::printf("detector %s: largest difference from numpy %.3g\n", kDetectorOutputNames[e], double(d));
  }

  auto onnx = make_detector_onnx(file("det_small_conv.onnx"), error);
  ASSERT_NE(onnx, nullptr) << error;
  const auto from_opencv = records(std::move(onnx), frame);
  const auto from_numpy = records(std::make_unique<FixedTensors>(want), frame);
  ASSERT_EQ(from_opencv.size(), from_numpy.size());
  EXPECT_GT(from_numpy.size(), 0u);
  std::printf("detector records: %zu\n", from_numpy.size());
  for (size_t i = 0; i < from_numpy.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const _PPVD_RESULT &a = from_opencv[i], &b = from_numpy[i];
    EXPECT_EQ(a.class_id, b.class_id);
    EXPECT_EQ(a.confidence, b.confidence);
    EXPECT_EQ((std::vector<uint32_t>{a.left, a.top, a.right, a.bottom}),
              (std::vector<uint32_t>{b.left, b.top, b.right, b.bottom}));
  }
}

}  // namespace
