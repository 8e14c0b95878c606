// SPDX-License-Identifier: BSD-3-Clause
// ONNX detector back end: the frame's picture, resized to the rectangle the
// library asked for with cv::resize (bilinear) and normalised per the model's
// metadata, goes to the input "image" [1, 3, 544, 416]; the six outputs come
// back planar, exactly the library's layout, after their shapes are checked.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "onnx_host.h"
#include "onnx_net.h"

namespace nnhost {
namespace {

// Loads a model once, then for each frame builds a normalised planar float input from the picture,
// runs the network and hands back pointers to its own output buffers. load checks the model and
// sizes the buffers, so it has to succeed before tensors is called; make_detector_onnx ensures
// that by returning the backend only after a good load. Within tensors the order is fixed: get the
// picture, fill the input, run, fetch the outputs. The buffers are reused, so a table's pointers
// hold one frame's values only until the next call.
constexpr int kColours = 3;
constexpr float kDefaultMean = 0.0f;
constexpr float kDefaultScale = 1.0f / 255.0f;

// tensor plane p = (pixel[order[p]] - mean[order[p]]) * scale[order[p]],
// with mean and scale given per colour r, g, b.
struct Normalisation {
  float mean[kColours] = {kDefaultMean, kDefaultMean, kDefaultMean};
  float scale[kColours] = {kDefaultScale, kDefaultScale, kDefaultScale};
  int order[kColours] = {0, 1, 2};
};

// "v" or "r,g,b" as three floats.
bool parse_per_colour(const std::string &text, float out[kColours]) {
  // Accepts one value or three: "0.5" gives {0.5, 0.5, 0.5}, while "1,2" has two values and fails.
  // out is written only once the whole text has parsed, so a failure leaves it as it was.
  std::vector<float> values;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    const float v = std::strtof(part.c_str(), &end);
    // When strtof consumes nothing it leaves end at the start, so an empty part, as after the last
    // comma of "1,2,", is rejected.
    if (end == part.c_str()) return false;
    while (*end == ' ') ++end;
    // strtof also takes "inf" and "nan", which would spoil the input, so they are refused here
    // along with trailing text other than spaces.
    if (*end != '\0' || !std::isfinite(v)) return false;
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() == 1) values.assign(kColours, values[0]);
  if (values.size() != kColours) return false;
  std::copy(values.begin(), values.end(), out);
  return true;
}

// Each key is optional: an absent one keeps the default already in norm, but one that is present
// and unreadable fails the load instead of falling back.
bool read_normalisation(const OnnxModelInfo &info, const std::string &path, Normalisation &norm,
                        std::string &error) {
  const auto bad = [&](const char *key, const std::string &value, const char *accepted) {
    error = path + ": metadata " + key + " = \"" + value + "\" (accepted: " + accepted + ")";
    return false;
  };
  auto it = info.metadata.find(kMeanKey);
  if (it != info.metadata.end() && !parse_per_colour(it->second, norm.mean))
    return bad(kMeanKey, it->second, "\"m\" or \"r,g,b\"");
  it = info.metadata.find(kScaleKey);
  if (it != info.metadata.end() && !parse_per_colour(it->second, norm.scale))
    return bad(kScaleKey, it->second, "\"s\" or \"r,g,b\"");
  it = info.metadata.find(kChannelOrderKey);
  if (it != info.metadata.end()) {
    if (it->second == "BGR") {
      // Makes order {2, 1, 0}: plane 0 takes blue, with mean[2] and scale[2], since those stay
      // indexed by colour and not by plane.
      norm.order[0] = 2;
      norm.order[2] = 0;
    } else if (it->second != "RGB") {
      return bad(kChannelOrderKey, it->second, "RGB, BGR");
    }
  }
  return true;
}

std::vector<int64_t> output_shape(int entry) {
  // Even entries are boxes and odd ones scores, two per level: entry 3 is the scores of level 1.
  const int level = entry / 2;
  return {1, entry % 2 == 0 ? kBoxPlanes : kClassPlanes, grid_rows(level), grid_columns(level)};
}

class OnnxDetector final : public DetectorBackend {
 public:
  bool load(const std::string &model, std::string &error) {
    if (!net_.load(model, error)) return false;
    if (!net_.check_input(kDetectorInputName, {1, kColours, kNetHeight, kNetWidth}, "the network input", error))
      return false;
    // tensors feeds just this one input, so a model that declares another could not be run.
    if (net_.info().inputs.size() != 1) {
      error = model + ": the model has " + std::to_string(net_.info().inputs.size()) + " inputs (" +
              tensors_text(net_.info().inputs) + "), expected only \"" + kDetectorInputName + "\"";
      return false;
    }
    if (!net_.check_outputs({std::begin(kDetectorOutputNames), std::end(kDetectorOutputNames)}, error)) return false;
    if (!read_normalisation(net_.info(), model, norm_, error)) return false;
    // 3 * 544 * 416 = 678912 floats, allocated once here; normalise writes into them by index and
    // never resizes.
    input_.resize(size_t(kColours) * kNetHeight * kNetWidth);
    for (int e = 0; e < kDetectorTensors; ++e) outputs_[e].resize(size_t(tensor_floats(e)));
    return true;
  }

  bool tensors(const DetectorRequest &rq, float *table[kDetectorTensors], std::string &error) override {
    cv::Mat picture;
    if (!network_picture(rq, picture, error)) return false;
    normalise(picture);
    const OnnxNet::Input in = {kDetectorInputName, {1, kColours, kNetHeight, kNetWidth}, input_.data()};
    if (!net_.run({in}, {std::begin(kDetectorOutputNames), std::end(kDetectorOutputNames)}, error)) return false;
    // The outputs were requested in the order of kDetectorOutputNames, so e picks the same tensor
    // in the run, in output_shape and in the table.
    for (int e = 0; e < kDetectorTensors; ++e) {
      if (!net_.take_output(size_t(e), output_shape(e), outputs_[e].data(), error)) return false;
      table[e] = outputs_[e].data();
    }
    return true;
  }

 private:
  // The frame's picture at the network's size: resized where the library
  // asked, else it must already have that size.
  bool network_picture(const DetectorRequest &rq, cv::Mat &out, std::string &error) {
    const Frame *f = rq.image;
    if (f == nullptr || f->rgb == nullptr || f->width <= 0 || f->height <= 0) {
      error = "onnx host: frame " + std::to_string(rq.frame) + " carries no picture to run the model on";
      return false;
    }
    // Wraps the frame's own bytes without a copy, with rows packed at 3 * width bytes. The
    // const_cast is only there for the Mat constructor; the pixels are read and never written.
    const cv::Mat rgb(f->height, f->width, CV_8UC3, const_cast<uint8_t *>(f->rgb));
    const std::string size = std::to_string(f->width) + " x " + std::to_string(f->height);
    if (!rq.resize) {
      if (f->width != kNetWidth || f->height != kNetHeight) {
        error = "onnx host: frame " + std::to_string(rq.frame) + " is " + size +
                " and the library asked for no resize; the model takes " + std::to_string(kNetWidth) + " x " +
                std::to_string(kNetHeight);
        return false;
      }
      out = rgb;
      return true;
    }
    if (rq.resize_to.word[2] != kNetWidth || rq.resize_to.word[3] != kNetHeight) {
      error = "onnx host: the library asked for frame " + std::to_string(rq.frame) + " resized to " +
              std::to_string(rq.resize_to.word[2]) + " x " + std::to_string(rq.resize_to.word[3]) +
              "; the model takes " + std::to_string(kNetWidth) + " x " + std::to_string(kNetHeight);
      return false;
    }
    try {
      cv::resize(rgb, resized_, cv::Size(kNetWidth, kNetHeight), 0.0, 0.0, cv::INTER_LINEAR);
    } catch (const cv::Exception &e) {
      error = "onnx host: cannot resize frame " + std::to_string(rq.frame) + " (" + size + "): " + e.err;
      return false;
    }
    out = resized_;
    return true;
  }

  // Interleaved 8-bit RGB to the planar float input, per the metadata.
  void normalise(const cv::Mat &picture) {
    const size_t plane = size_t(kNetHeight) * kNetWidth;
    for (int p = 0; p < kColours; ++p) {
      const int colour = norm_.order[p];
      const float mean = norm_.mean[colour], scale = norm_.scale[colour];
      float *dst = input_.data() + size_t(p) * plane;
      for (int y = 0; y < kNetHeight; ++y) {
        const uint8_t *row = picture.ptr<uint8_t>(y);
        // With the defaults a byte of 51 becomes (51 - 0) / 255 = 0.2. In BGR order plane 0 reads
        // row[3 * x + 2].
        for (int x = 0; x < kNetWidth; ++x) dst[size_t(y) * kNetWidth + size_t(x)] = (float(row[3 * x + colour]) - mean) * scale;
      }
    }
  }

  OnnxNet net_;
  Normalisation norm_;
  cv::Mat resized_;
  std::vector<float> input_;
  std::vector<float> outputs_[kDetectorTensors];
};

}  // namespace

std::unique_ptr<DetectorBackend> make_detector_onnx(const std::string &model, std::string &error) {
  auto backend = std::make_unique<OnnxDetector>();
  if (!backend->load(model, error)) return nullptr;
  return backend;
}

}  // namespace nnhost
