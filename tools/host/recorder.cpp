// SPDX-License-Identifier: BSD-3-Clause
// The recorder: stacked .npy streams and meta.json.

#include "recorder.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "reference_host.h"
#include "tavimor_nn_version.h"

namespace nnhost {
namespace {

// These two lists fix the stream order: the handed tensors take streams 0 to 2 and the answers 3
// to 5. The items array in ns_block must keep the same order.
constexpr const char *kNsHanded[3] = {"input", "h0", "c0"};
constexpr const char *kNsAnswers[3] = {"mask_logits", "h", "c"};
constexpr size_t kResizeShape[2] = {2, 4};
constexpr size_t kSizeWords = 2;  // width, height
// The two per-frame streams follow the six tensor streams, at 6 and 7, and so fill kStreams
// exactly.
constexpr int kResizeStream = kDetectorEntries, kSizeStream = kDetectorEntries + 1;

static_assert(kDetectorEntries == kDetectorTensors, "one stream per detector tensor");

std::vector<size_t> features_shape() { return {kFeatureShape, kFeatureShape + 3}; }
std::vector<size_t> state_shape() { return {kStateShape, kStateShape + 2}; }

}  // namespace

const char *tools_version() { return TAVIMOR_NN_VERSION_STRING; }

std::string ns_stream_file(const std::string &dir, const char *what) { return dir + "/ns_" + what + ".npy"; }

// Entries alternate boxes and scores, two per level: entry 3 is odd and 3 / 2 = 1, which gives
// frame_scores1.npy.
std::string detector_stream_file(const std::string &dir, int entry) {
  return dir + "/frame_" + (entry % 2 == 0 ? "boxes" : "scores") + std::to_string(entry / 2) + ".npy";
}

std::string resize_stream_file(const std::string &dir) { return dir + "/frame_resize.npy"; }

std::string frame_size_stream_file(const std::string &dir) { return dir + "/frame_size.npy"; }

// Called twice for a recording: with a count of 0 once the streams are open, and again from
// finish() with the final count, replacing the first file.
bool write_meta(const std::string &dir, const RecordInfo &info, bool detector, bool float_path, size_t count,
                std::string &error) {
  const std::string path = dir + "/meta.json";
  std::ofstream out(path);
  out << "{\"tool\": \"" << info.tool << "\", \"version\": \"" << tools_version() << "\", ";
  if (detector) {
    out << "\"kind\": \"detector\", \"frames\": " << count << ", \"image\": [" << info.image_width << ", "
        << info.image_height << "]}\n";
  } else {
    out << "\"kind\": \"suppressor\", \"path\": \"" << (float_path ? "float" : "fixed")
        << "\", \"strength\": " << info.strength << ", \"sample_rate\": " << info.sample_rate
        << ", \"blocks\": " << count << "}\n";
  }
  // Closing flushes the buffer, so a write that fails only then still shows in the stream's state
  // tested next.
  out.close();
  if (out) return true;
  error = path + ": cannot write";
  return false;
}

Recorder::Recorder(std::string dir, RecordInfo info) : dir_(std::move(dir)), info_(std::move(info)) {}

Recorder::~Recorder() = default;

// Runs on the first block rather than in the constructor, because only a request tells whether the
// handed tensors are int16 or float32. The answers are float32 on both paths.
bool Recorder::start_ns(bool float_path, std::string &error) {
  started_ = true;
  float_path_ = float_path;
  const NpyType handed = float_path ? NpyType::kFloat32 : NpyType::kInt16;
  for (int t = 0; t < 3; ++t) {
    const auto shape = t == 0 ? features_shape() : state_shape();
    if (!streams_[t].open(ns_stream_file(dir_, kNsHanded[t]), handed, shape, error) ||
        !streams_[3 + t].open(ns_stream_file(dir_, kNsAnswers[t]), NpyType::kFloat32, shape, error))
      return false;
  }
  return write_meta(dir_, info_, false, float_path_, 0, error);
}

bool Recorder::ns_block(const NsRequest &rq, const NsAnswer &an, std::string &error) {
  if (!started_ && !start_ns(rq.float_path, error)) return false;
  // Can't fail on the block that opened the streams. Later it keeps float data out of files opened
  // as int16, and the reverse.
  if (rq.float_path != float_path_) {
    error = "the library switched tensor paths within one recording";
    return false;
  }
  const void *items[6] = {rq.raw_input, rq.raw_h, rq.raw_c, an.mask_logits, an.h, an.c};
  for (int t = 0; t < 6; ++t)
    if (!streams_[t].append(items[t], error)) return false;
  // Reached only after all six appends, so a block that was written in part is not counted.
  ++count_;
  return true;
}

bool Recorder::start_detector(std::string &error) {
  started_ = true;
  detector_ = true;
  for (int e = 0; e < kDetectorEntries; ++e) {
    // Even entries are boxes and odd ones scores; both entries of a level share its cell count,
    // taken from e / 2.
    const size_t planes = e % 2 == 0 ? kBoxPlanes : kClassPlanes;
    if (!streams_[e].open(detector_stream_file(dir_, e), NpyType::kFloat32, {planes, size_t(grid_cells(e / 2))},
                          error))
      return false;
  }
  if (!streams_[kResizeStream].open(resize_stream_file(dir_), NpyType::kInt32, {kResizeShape, kResizeShape + 2},
                                    error) ||
      !streams_[kSizeStream].open(frame_size_stream_file(dir_), NpyType::kInt32, {kSizeWords}, error))
    return false;
  return write_meta(dir_, info_, true, false, 0, error);
}

bool Recorder::detector_frame(float *const entries[kDetectorEntries], const int32_t *rects, int32_t width,
                              int32_t height, std::string &error) {
  if (!started_ && !start_detector(error)) return false;
  for (int e = 0; e < kDetectorEntries; ++e)
    if (!streams_[e].append(entries[e], error)) return false;
  // Written when the frame had no resize call, so that every stream gains one item per frame and
  // index i means the same frame in each file.
  const int32_t none[8] = {};
  const int32_t size[kSizeWords] = {width, height};
  if (!streams_[kResizeStream].append(rects != nullptr ? rects : none, error) ||
      !streams_[kSizeStream].append(size, error))
    return false;
  ++count_;
  return true;
}

bool Recorder::finish(std::string &error) {
  bool ok = true;
  // close() stands before ok in the expression so that it runs for each open stream even after an
  // earlier one failed.
  for (NpyStreamWriter &s : streams_)
    if (s.is_open()) ok = s.close(error) && ok;
  // Nothing was recorded, so no stream was opened and no meta.json is written.
  if (!started_) return ok;
  return write_meta(dir_, info_, detector_, float_path_, count_, error) && ok;
}

}  // namespace nnhost
