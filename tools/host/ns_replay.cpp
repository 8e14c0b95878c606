// Replay suppressor host: answers every block from recorded .npy files and,
// where the recording also holds what the library handed over, compares the
// library's network input and state with it bit for bit.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "npy.h"
#include "ns_exchange.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace nnhost {
namespace {

class ReplayBackend final : public NsBackend {
 public:
  explicit ReplayBackend(std::string dir) : dir_(std::move(dir)) {}

  bool answer(const NsRequest &rq, NsAnswer &an, std::string &error) override {
    const std::vector<size_t> features(kFeatureShape, kFeatureShape + 3);
    const std::vector<size_t> state(kStateShape, kStateShape + 2);
    std::vector<float> mask, h, c;
    if (!std::filesystem::exists(ns_file(dir_, rq.block, "mask_logits"))) {
      error = "replay: " + dir_ + " holds no answer for block " + std::to_string(rq.block) +
              " (" + ns_file(dir_, rq.block, "mask_logits") + " is missing)";
      return false;
    }
    if (!read_npy_float(ns_file(dir_, rq.block, "mask_logits"), features, mask, error) ||
        !read_npy_float(ns_file(dir_, rq.block, "h"), state, h, error) ||
        !read_npy_float(ns_file(dir_, rq.block, "c"), state, c, error))
      return false;
    std::memcpy(an.mask_logits, mask.data(), sizeof an.mask_logits);
    std::memcpy(an.h, h.data(), sizeof an.h);
    std::memcpy(an.c, c.data(), sizeof an.c);
    return compare_handed(rq, error);
  }

  std::string report() const override {
    if (compared_ == 0) return "replay: " + std::to_string(answered_) + " blocks answered";
    std::string line = "replay: " + std::to_string(answered_) + " blocks answered; what the library handed over matched the recording in " +
                       std::to_string(compared_ - differing_) + " of " + std::to_string(compared_);
    if (differing_ > 0) line += " (first difference: " + first_difference_ + ")";
    return line;
  }

 private:
  // Compares input, h0 and c0 with the recording when it holds them.
  bool compare_handed(const NsRequest &rq, std::string &error) {
    ++answered_;
    struct Handed {
      const char *what;
      const void *data;
      size_t values;
    };
    const Handed handed[3] = {{"input", rq.raw_input, kFeatureValues},
                              {"h0", rq.raw_h, kStateValues},
                              {"c0", rq.raw_c, kStateValues}};
    bool compared = false, differs = false;
    for (const Handed &t : handed) {
      const std::string path = ns_file(dir_, rq.block, t.what);
      if (!std::filesystem::exists(path)) continue;
      NpyArray rec;
      if (!read_npy(path, rec, error)) return false;
      const bool rec_float = rec.type == NpyType::kFloat32;
      if (rec_float != rq.float_path) {
        error = path + ": recorded on the " + (rec_float ? "float" : "16-bit") +
                " path, replayed on the " + (rq.float_path ? "float" : "16-bit") + " path";
        return false;
      }
      if (rec.elements() != t.values) {
        error = path + ": wrong shape " + shape_text(rec.shape) + " (" + std::to_string(rec.elements()) +
                " values, expected " + std::to_string(t.values) + ")";
        return false;
      }
      compared = true;
      const void *want = rec_float ? static_cast<const void *>(rec.f32.data()) : rec.i16.data();
      const size_t bytes = t.values * (rec_float ? 4 : 2);
      if (std::memcmp(want, t.data, bytes) != 0 && !differs) {
        differs = true;
        if (differing_ == 0)
          first_difference_ = std::string(t.what) + " of block " + std::to_string(rq.block);
      }
    }
    if (compared) ++compared_;
    if (differs) ++differing_;
    return true;
  }

  std::string dir_;
  unsigned answered_ = 0, compared_ = 0, differing_ = 0;
  std::string first_difference_;
};

}  // namespace

std::unique_ptr<NsBackend> make_ns_replay(const std::string &dir) {
  return std::make_unique<ReplayBackend>(dir);
}

std::string ns_file(const std::string &dir, unsigned block, const char *what) {
  char name[64];
  std::snprintf(name, sizeof name, "ns_%06u_%s.npy", block, what);
  return dir + "/" + name;
}

std::unique_ptr<NsBackend> make_ns_backend(const std::string &spec, std::string &error) {
  const std::string kReplay = "replay:", kOnnx = "onnx:";
  if (spec == "transparent") return make_transparent_backend();
  if (spec == "spectral") return make_spectral_backend();
  if (spec.compare(0, kReplay.size(), kReplay) == 0 && spec.size() > kReplay.size()) {
    const std::string dir = spec.substr(kReplay.size());
    if (!std::filesystem::is_directory(dir)) {
      error = "replay: " + dir + " is not a folder";
      return nullptr;
    }
    return make_ns_replay(dir);
  }
  if (spec.compare(0, kOnnx.size(), kOnnx) == 0 && spec.size() > kOnnx.size()) {
#ifdef NN_HOST_ONNX
    return make_ns_onnx(spec.substr(kOnnx.size()), error);
#else
    error = "this build of the host has no ONNX back end (OpenCV's dnn module was not found)";
    return nullptr;
#endif
  }
  error = "unknown host \"" + spec + "\" (accepted: transparent, spectral, replay:DIR); a model: onnx:MODEL.onnx";
  return nullptr;
}

}  // namespace nnhost
