// Replay detector host: the six output tensors of each frame from .npy files,
// dir/frame_NNNNNN_boxes<l>.npy ([48][N] floats) and
// dir/frame_NNNNNN_scores<l>.npy ([4][N] floats) for the levels l = 0, 1, 2.

#include <cstdio>
#include <filesystem>
#include <vector>

#include "npy.h"
#include "reference_host.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace nnhost {
namespace {

class DetectorReplay final : public DetectorBackend {
 public:
  explicit DetectorReplay(std::string dir) : dir_(std::move(dir)) {}

  bool tensors(const DetectorRequest &rq, float *table[kDetectorTensors], std::string &error) override {
    for (int e = 0; e < kDetectorTensors; ++e) {
      const std::string path = detector_file(dir_, rq.frame, e);
      if (!std::filesystem::exists(path)) {
        error = "replay: " + path + " is missing";
        return false;
      }
      const int planes = e % 2 == 0 ? kBoxPlanes : kClassPlanes;
      const std::vector<size_t> shape = {size_t(planes), size_t(grid_cells(e / 2))};
      if (!read_npy_float(path, shape, data_[e], error)) {
        error += " for a " + std::to_string(kNetWidth) + " x " + std::to_string(kNetHeight) +
                 " network input";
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

}  // namespace

std::string detector_file(const std::string &dir, unsigned frame, int entry) {
  char name[64];
  std::snprintf(name, sizeof name, "frame_%06u_%s%d.npy", frame, entry % 2 == 0 ? "boxes" : "scores",
                entry / 2);
  return dir + "/" + name;
}

unsigned count_detector_frames(const std::string &dir) {
  unsigned n = 0;
  while (std::filesystem::exists(detector_file(dir, n, 0))) ++n;
  return n;
}

std::unique_ptr<DetectorBackend> make_detector_replay(const std::string &dir) {
  return std::make_unique<DetectorReplay>(dir);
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
