// SPDX-License-Identifier: BSD-3-Clause
// Replay detector host: the six output tensors of each frame from .npy
// files, [48][N] boxes and [4][N] scores for the levels l = 0, 1, 2: either
// the streams dir/frame_{boxes,scores}<l>.npy with a leading frame axis (what
// the recorder and ppvpd_encode write), or the older one file per frame and
// tensor, dir/frame_NNNNNN_{boxes,scores}<l>.npy. A recording of a run also
// holds dir/frame_resize.npy, the resize request of each frame; there every
// frame's request is compared with the recorded one.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "model_path.h"
#include "npy.h"
#include "recorder.h"
#include "reference_host.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace nnhost {
namespace {

// Answers each detector request with tensors read from disk instead of from a network.
// make_detector_replay picks the source: stream files if the folder has them, else one file per
// frame and tensor, and a folder whose streams fail to open gives a backend that passes the reason
// on when asked for a frame. The stream backend also compares each resize request with the
// recorded one when a recording of them exists, and counts the differences for the report. Tables
// point into the backend's own arrays, which the next frame overwrites.
std::vector<size_t> entry_shape(int e) {
  return {size_t(e % 2 == 0 ? kBoxPlanes : kClassPlanes), size_t(grid_cells(e / 2))};
}

std::string network_input() {
  return " for a " + std::to_string(kNetWidth) + " x " + std::to_string(kNetHeight) + " network input";
}

// Only the stream of entry 0 is looked for. If it exists and another is missing, open_streams
// fails; the per-frame files are not tried instead.
bool has_streams(const std::string &dir) { return std::filesystem::exists(detector_stream_file(dir, 0)); }

// Opens the six streams and checks every frame's shape.
bool open_streams(const std::string &dir, NpyStreamReader (&streams)[kDetectorTensors], std::string &error) {
  for (int e = 0; e < kDetectorTensors; ++e) {
    NpyStreamReader &s = streams[e];
    if (!s.open(detector_stream_file(dir, e), error)) return false;
    // The check is on the type and the number of values per frame, so the same values split over
    // other axes pass too.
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

constexpr int kDescWords = kResizeWords / 2;

// Words 0 to 3 describe the source and 4 to 7 the target: word 6 is "resize target word 2".
std::string word_name(int w) {
  return std::string("resize ") + (w < kDescWords ? "source" : "target") + " word " + std::to_string(w % kDescWords);
}

// The recorded resize requests, compared frame by frame with what the
// library asks for now; reported like the suppressor's replay.
class ResizeCheck {
 public:
  bool open(const std::string &path, std::string &error) {
    if (!stream_.open(path, error)) return false;
    if (stream_.type() != NpyType::kInt32 || stream_.item_elements() != size_t(kResizeWords)) {
      error = path + ": wrong frame shape: expected (2, 4) int32 (8 values), found " +
              shape_text(stream_.item_shape()) + " (" + std::to_string(stream_.item_elements()) + " values" +
              (stream_.type() == NpyType::kInt32 ? ")" : ", not int32)");
      return false;
    }
    return true;
  }

  // Returns false only when the recorded request cannot be had. A difference is counted and
  // remembered but still returns true, so the run goes on and report tells of it afterwards.
  bool compare(const DetectorRequest &rq, std::string &error) {
    if (rq.frame >= stream_.count()) {
      error = "replay: " + stream_.path() + " holds " + std::to_string(stream_.count()) + " frames, no frame " +
              std::to_string(rq.frame);
      return false;
    }
    NpyArray rec;
    if (!stream_.read(rq.frame, rec, error)) return false;
    int32_t now[kResizeWords];
    resize_words(rq, now);
    bool differs = false;
    for (int w = 0; w < kResizeWords; ++w) {
      if (rec.i32[size_t(w)] == now[w]) continue;
      differs = true;
      const std::string where = word_name(w) + " of frame " + std::to_string(rq.frame);
      // Set once and then kept, so it names the lowest differing word of the first frame found to
      // differ.
      if (first_.empty())
        first_ = where + ": recorded " + std::to_string(rec.i32[size_t(w)]) + ", handed over " + std::to_string(now[w]);
      // Widened before subtracting: two int32 values can lie up to 4294967295 apart, which a
      // signed 32-bit result cannot hold.
      const int64_t d = std::llabs(int64_t(rec.i32[size_t(w)]) - int64_t(now[w]));
      if (largest_where_.empty() || d > largest_) {
        largest_ = d;
        largest_where_ = where;
      }
    }
    ++compared_;
    // Counts frames, not words: three differing words in one frame add one.
    if (differs) ++differing_;
    return true;
  }

  std::string report() const {
    std::string line = "replay: " + std::to_string(compared_) + " frames answered";
    line += "; what the library handed over matched the recording in " + std::to_string(compared_ - differing_) +
            " of " + std::to_string(compared_);
    if (differing_ > 0)
      line += "; first difference: " + first_ + "; largest difference " + std::to_string(largest_) + " (" +
              largest_where_ + ")";
    if (left_over()) line += "; " + left_over_text();
    return line;
  }
  // Meant for after the last frame: while a run is still under way, the frames not yet reached
  // count as left over and make this true.
  bool mismatched() const { return differing_ > 0 || left_over(); }
  std::string first_difference() const { return differing_ > 0 ? first_ : left_over_text(); }

 private:
  // A shorter run than the recorded one is a difference too.
  bool left_over() const { return compared_ < stream_.count(); }
  std::string left_over_text() const {
    return "the recording holds " + std::to_string(stream_.count()) + " frames, the library handed over " +
           std::to_string(compared_);
  }

  NpyStreamReader stream_;
  unsigned compared_ = 0, differing_ = 0;
  std::string first_, largest_where_;
  int64_t largest_ = 0;
};

class StreamReplay final : public DetectorBackend {
 public:
  bool open(const std::string &dir, std::string &error) {
    if (!open_streams(dir, streams_, error)) return false;
    // Tensors made without a run (an encoder's) have no resize requests.
    const std::string resize = resize_stream_file(dir);
    // resize_ then stays null, which turns the comparison off: report is empty and mismatched is
    // false.
    if (!std::filesystem::exists(resize)) return true;
    resize_ = std::make_unique<ResizeCheck>();
    return resize_->open(resize, error);
  }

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
    // Comes last, so a frame whose tensors could not be read is not counted as compared.
    return !resize_ || resize_->compare(rq, error);
  }

  std::string report() const override { return resize_ ? resize_->report() : std::string(); }
  bool mismatched() const override { return resize_ && resize_->mismatched(); }
  std::string first_difference() const override { return resize_ ? resize_->first_difference() : std::string(); }

 private:
  NpyStreamReader streams_[kDetectorTensors];
  NpyArray data_[kDetectorTensors];
  std::unique_ptr<ResizeCheck> resize_;
};

// Finds each file by frame number at the moment it is asked for, so frames may come in any order
// and a gap shows up only when its frame is reached. It has no recorded requests to compare.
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

// Frame 7, entry 3 gives frame_000007_scores1.npy. Six digits is the minimum width; frame 1000000
// simply takes seven.
std::string detector_file(const std::string &dir, unsigned frame, int entry) {
  char name[64];
  std::snprintf(name, sizeof name, "frame_%06u_%s%d.npy", frame, entry % 2 == 0 ? "boxes" : "scores",
                entry / 2);
  return dir + "/" + name;
}

// A result of 0 can mean a folder without frames or streams that failed to open; only the second
// case passes error on to be filled.
unsigned count_detector_frames(const std::string &dir, std::string &error) {
  if (has_streams(dir)) {
    NpyStreamReader streams[kDetectorTensors];
    if (!open_streams(dir, streams, error)) return 0;
    // A frame needs all six tensors, so the shortest stream sets the count: lengths 100 and 98
    // give 98.
    size_t n = streams[0].count();
    for (const NpyStreamReader &s : streams) n = std::min(n, s.count());
    return unsigned(n);
  }
  // Counts up from 0 to the first gap, looking just at the level 0 boxes: frames 0, 1 and 3 give
  // 2.
  unsigned n = 0;
  while (std::filesystem::exists(detector_file(dir, n, 0))) ++n;
  return n;
}

std::unique_ptr<DetectorBackend> make_detector_replay(const std::string &dir) {
  if (!has_streams(dir)) return std::make_unique<FileReplay>(dir);
  auto streams = std::make_unique<StreamReplay>();
  std::string error;
  // With no error parameter to fill, the message travels inside the backend, so the caller never
  // gets null.
  if (!streams->open(dir, error)) return std::make_unique<Unreadable>(error);
  return streams;
}

std::unique_ptr<DetectorBackend> make_detector_backend(const std::string &spec, std::string &error) {
  const std::string kOnnx = "onnx:";
  // A bare "onnx:" with no name after it fails the size test and ends at the unknown-host message
  // below.
  if (spec.compare(0, kOnnx.size(), kOnnx) == 0 && spec.size() > kOnnx.size()) {
#ifdef NN_HOST_ONNX
    const std::string model = find_model(spec.substr(kOnnx.size()), error);
    if (model.empty()) return nullptr;
    return make_detector_onnx(model, error);
#else
    error = "this build of the host has no ONNX back end (OpenCV's dnn module was not found)";
    return nullptr;
#endif
  }
  error = "unknown host \"" + spec + "\" (accepted: onnx:MODEL.onnx or onnx:NAME of an installed one)";
  return nullptr;
}

}  // namespace nnhost
