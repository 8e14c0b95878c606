// SPDX-License-Identifier: BSD-3-Clause
// Replay detector host: the six output tensors of each frame from .npy
// files, [48][N] boxes and [4][N] scores for the levels l = 0, 1, 2: either
// the streams dir/frame_{boxes,scores}<l>.npy with a leading frame axis (what
// the recorder and ppvpd_encode write), or the older one file per frame and
// tensor, dir/frame_NNNNNN_{boxes,scores}<l>.npy.

#include <cstdio>
#include <filesystem>
#include <vector>

#include "npy.h"
#include "recorder.h"
#include "reference_host.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace nnhost {
namespace {

std::vector<size_t> entry_shape(int e) {
  return {size_t(e % 2 == 0 ? kBoxPlanes : kClassPlanes), size_t(grid_cells(e / 2))};
}

std::string network_input() {
  return " for a " + std::to_string(kNetWidth) + " x " + std::to_string(kNetHeight) + " network input";
}

bool has_streams(const std::string &dir) { return std::filesystem::exists(detector_stream_file(dir, 0)); }

// Opens the six streams and checks every frame's shape.
bool open_streams(const std::string &dir, NpyStreamReader (&streams)[kDetectorTensors], std::string &error) {
  for (int e = 0; e < kDetectorTensors; ++e) {
    NpyStreamReader &s = streams[e];
    if (!s.open(detector_stream_file(dir, e), error)) return false;
    size_t values = 1;
    for (size_t d : entry_shape(e)) values *= d;
    if (s.type() != NpyType::kFloat32 || s.item_elements() != values) {
      error = s.path() + ": wrong frame shape: expected " + shape_text(entry_shape(e)) + " float32 (" +
              std::to_string(values) + " values), found " + shape_text(s.item_shape()) + " (" +
              std::to_string(s.item_elements()) + " values" + (s.type() == NpyType::kFloat32 ? ")" : ", not float32)") +
              network_input();
      return false;
    }
  }
  return true;
}

class StreamReplay final : public DetectorBackend {
 public:
  bool open(const std::string &dir, std::string &error) { return open_streams(dir, streams_, error); }

  bool tensors(const DetectorRequest &rq, float *table[kDetectorTensors], std::string &error) override {
    const unsigned frame = rq.frame;
    for (int e = 0; e < kDetectorTensors; ++e) {
      if (frame >= streams_[e].count()) {
        error = "replay: " + streams_[e].path() + " holds " + std::to_string(streams_[e].count()) +
                " frames, no frame " + std::to_string(frame);
        return false;
      }
      if (!streams_[e].read(frame, data_[e], error)) return false;
      table[e] = data_[e].f32.data();
    }
    return true;
  }

 private:
  NpyStreamReader streams_[kDetectorTensors];
  NpyArray data_[kDetectorTensors];
};

class FileReplay final : public DetectorBackend {
 public:
  explicit FileReplay(std::string dir) : dir_(std::move(dir)) {}

  bool tensors(const DetectorRequest &rq, float *table[kDetectorTensors], std::string &error) override {
    for (int e = 0; e < kDetectorTensors; ++e) {
      const std::string path = detector_file(dir_, rq.frame, e);
      if (!std::filesystem::exists(path)) {
        error = "replay: " + path + " is missing";
        return false;
      }
      if (!read_npy_float(path, entry_shape(e), data_[e], error)) {
        error += network_input();
        return false;
      }
      table[e] = data_[e].data();
    }
    return true;
  }

 private:
  std::string dir_;
  std::vector<float> data_[kDetectorTensors];
};

// A backend that reports, at the first frame, why the folder cannot be read.
class Unreadable final : public DetectorBackend {
 public:
  explicit Unreadable(std::string why) : why_(std::move(why)) {}
  bool tensors(const DetectorRequest &, float *[kDetectorTensors], std::string &error) override {
    error = why_;
    return false;
  }

 private:
  std::string why_;
};

}  // namespace

std::string detector_file(const std::string &dir, unsigned frame, int entry) {
  char name[64];
  std::snprintf(name, sizeof name, "frame_%06u_%s%d.npy", frame, entry % 2 == 0 ? "boxes" : "scores",
                entry / 2);
  return dir + "/" + name;
}

unsigned count_detector_frames(const std::string &dir, std::string &error) {
  if (has_streams(dir)) {
    NpyStreamReader streams[kDetectorTensors];
    if (!open_streams(dir, streams, error)) return 0;
    size_t n = streams[0].count();
    for (const NpyStreamReader &s : streams) n = std::min(n, s.count());
    return unsigned(n);
  }
  unsigned n = 0;
  while (std::filesystem::exists(detector_file(dir, n, 0))) ++n;
  return n;
}

std::unique_ptr<DetectorBackend> make_detector_replay(const std::string &dir) {
  if (!has_streams(dir)) return std::make_unique<FileReplay>(dir);
  auto streams = std::make_unique<StreamReplay>();
  std::string error;
  if (!streams->open(dir, error)) return std::make_unique<Unreadable>(error);
  return streams;
}

std::unique_ptr<DetectorBackend> make_detector_backend(const std::string &spec, std::string &error) {
  const std::string kOnnx = "onnx:";
  if (spec.compare(0, kOnnx.size(), kOnnx) == 0 && spec.size() > kOnnx.size()) {
#ifdef NN_HOST_ONNX
    return make_detector_onnx(spec.substr(kOnnx.size()), error);
#else
    error = "this build of the host has no ONNX back end (OpenCV's dnn module was not found)";
    return nullptr;
#endif
  }
  error = "unknown host \"" + spec + "\" (accepted: onnx:MODEL.onnx)";
  return nullptr;
}

}  // namespace nnhost
