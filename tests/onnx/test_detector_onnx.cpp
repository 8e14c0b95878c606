// SPDX-License-Identifier: BSD-3-Clause
// The ONNX detector back end in process, driven through the reference host's
// operation table as the library drives it (get_image, resize when the frame
// is not 416 x 544, forward). det_gated.onnx raises every class logit by
// 8 v, v the cell's mean of input plane 0; its metadata asks for BGR order,
// mean 10, 20, 30 and scale 0.5, 0.25, 0.125 (r, g, b). On a one-colour
// picture every cell sees plane 0 = (blue - 30) * 0.125.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "onnx_host.h"
#include "reference_host.h"

namespace {

using namespace nnhost;

std::string model(const char *name) { return std::string(ONNX_MODELS_DIR) + "/" + name; }

struct Picture {
  Frame frame;
  std::vector<uint8_t> rgb;
  Picture(int w, int h, uint8_t r, uint8_t g, uint8_t b) : rgb(size_t(w) * size_t(h) * 3) {
    for (size_t i = 0; i < rgb.size(); i += 3) {
      rgb[i] = r;
      rgb[i + 1] = g;
      rgb[i + 2] = b;
    }
    frame.width = w;
    frame.height = h;
    frame.rgb = rgb.data();
  }
};

class Detector {
 public:
  explicit Detector(const std::string &path) {
    auto backend = make_detector_onnx(path, error);
    if (!backend) return;
    host_.set_detector_backend(std::move(backend));
    host_.lib()->ops->nn_open(host_.lib(), 0, 0, 0, 0, 0, 1, &handle_);
  }
  // One frame as DB_PPVPD_process runs it; the six tensors, or empty.
  std::vector<std::vector<float>> run(const Frame &f, nn_image_desc target = {{0, 0, kNetWidth, kNetHeight}}) {
    nn_lib *lib = host_.lib();
    nn_image_desc desc = {{0, 0, 0, 0}};
    lib->ops->nn_get_image(lib, reinterpret_cast<nn_word>(&f), &desc);
    if (desc.word[2] != kNetWidth || desc.word[3] != kNetHeight)
      lib->ops->nn_resize_image(lib, handle_, 1, desc, target);
    float **table = lib->ops->nn_forward(lib, handle_, reinterpret_cast<nn_word>(&f));
    if (table == nullptr) return {};
    std::vector<std::vector<float>> t;
    for (int e = 0; e < kDetectorTensors; ++e) t.emplace_back(table[e], table[e] + tensor_floats(e));
    return t;
  }
  const std::string &host_error() const { return host_.error(); }
  std::string error;

 private:
  ReferenceHost host_;
  int32_t handle_ = 0;
};

// The gate moves every class logit by exactly 8 v; box tensors stay put.
TEST(DetectorOnnx, PicturesAreNormalisedPerTheModelsMetadata) {
  Detector d(model("det_gated.onnx"));
  ASSERT_EQ(d.error, "");
  const auto base = d.run(Picture(640, 480, 10, 200, 30).frame);  // blue 30: v = 0
  ASSERT_EQ(base.size(), size_t(kDetectorTensors)) << d.host_error();
  struct Colour {
    uint8_t r, g, b;
    float v;
  };
  const Colour colours[] = {{10, 200, 38, 1.0f}, {255, 0, 0, -3.75f}, {0, 255, 62, 4.0f}, {99, 99, 30, 0.0f}};
  for (const Colour &c : colours) {
    for (const auto &[w, h] : {std::pair{640, 480}, std::pair{kNetWidth, kNetHeight}}) {
      SCOPED_TRACE("rgb " + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + " at " +
                   std::to_string(w) + " x " + std::to_string(h));
      const auto t = d.run(Picture(w, h, c.r, c.g, c.b).frame);
      ASSERT_EQ(t.size(), size_t(kDetectorTensors)) << d.host_error();
      for (int e = 0; e < kDetectorTensors; ++e) {
        const float raise = e % 2 == 1 ? 8.0f * c.v : 0.0f;
        for (size_t i = 0; i < t[size_t(e)].size(); ++i)
          ASSERT_EQ(t[size_t(e)][i], base[size_t(e)][i] + raise) << "tensor " << e << " value " << i;
      }
    }
  }
}

TEST(DetectorOnnx, FramesTheModelCannotTakeAreRefused) {
  Detector d(model("det_boxes.onnx"));
  ASSERT_EQ(d.error, "");
  Picture ok(640, 480, 1, 2, 3);
  EXPECT_EQ(d.run(ok.frame).size(), size_t(kDetectorTensors)) << d.host_error();

  EXPECT_TRUE(d.run(ok.frame, {{0, 0, 320, 240}}).empty());
  EXPECT_NE(d.host_error().find("resized to 320 x 240; the model takes 416 x 544"), std::string::npos)
      << d.host_error();
  Frame no_picture;
  no_picture.width = 640;
  no_picture.height = 480;
  EXPECT_TRUE(d.run(no_picture).empty());
  EXPECT_NE(d.host_error().find("carries no picture"), std::string::npos) << d.host_error();
}

TEST(DetectorOnnx, ModelsThatDoNotFitAreRefused) {
  struct Case {
    const char *model;
    const char *message;
  };
  const Case cases[] = {
      {"det_bad_metadata.onnx", "metadata channel_order = \"GBR\" (accepted: RGB, BGR)"},
      {"ns_linear.onnx", "the model has no input \"image\" [1, 3, 544, 416] for the network input"},
      {"det_wrong_output.onnx", "model output \"scores16\" is [1, 3, 34, 26], expected [1, 4, 34, 26]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    Detector d(model(c.model));
    if (!d.error.empty()) {
      EXPECT_NE(d.error.find(c.message), std::string::npos) << d.error;
      continue;
    }
    EXPECT_TRUE(d.run(Picture(640, 480, 1, 2, 3).frame).empty());
    EXPECT_NE(d.host_error().find(c.message), std::string::npos) << d.host_error();
  }
}

}  // namespace
