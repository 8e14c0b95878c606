/* SPDX-License-Identifier: BSD-3-Clause */
// Recording of the exchange between a library and the host: one .npy stream
// per tensor with a leading block (or frame) axis, and meta.json.
//
// Suppressor: ns_input, ns_h0, ns_c0 (as handed over: int16 on the 16-bit
// path, float32 on the float path) and the answers ns_mask_logits, ns_h,
// ns_c (float32). Detector: frame_boxes<l>, frame_scores<l> (float32, l = 0,
// 1, 2), frame_resize ([2][4] int32: the source and target descriptor
// words of the frame's resize call, zeros when there was none) and
// frame_size ([2] int32: the width and height of the frame handed over,
// which is also the size its boxes were reported in).
#ifndef NN_TOOLS_RECORDER_H
#define NN_TOOLS_RECORDER_H

#include <cstdint>
#include <memory>
#include <string>

#include "npy.h"
#include "ns_exchange.h"

namespace nnhost {

constexpr int kDetectorEntries = 6;  // boxes0, scores0, ..., scores2

// What the tool knows about the run, for meta.json.
struct RecordInfo {
  std::string tool;
  unsigned strength = 100;   // suppressor
  int sample_rate = 16000;   // suppressor: rate of the samples handed to the library
  int image_width = 0;       // detector: the first frame's size (meta.json "image";
  int image_height = 0;      // frame_size.npy holds every frame's)
};

// The version written into meta.json, from the build.
const char *tools_version();

// Streams in the new layout: dir/ns_<what>.npy, dir/frame_<what>.npy.
std::string ns_stream_file(const std::string &dir, const char *what);
std::string detector_stream_file(const std::string &dir, int entry);
std::string resize_stream_file(const std::string &dir);
std::string frame_size_stream_file(const std::string &dir);

// Writes meta.json into dir: kind "suppressor" with path, strength,
// sample_rate and blocks, or "detector" with frames and image.
bool write_meta(const std::string &dir, const RecordInfo &info, bool detector, bool float_path, size_t count,
                std::string &error);

class Recorder {
 public:
  Recorder(std::string dir, RecordInfo info);
  ~Recorder();
  bool ns_block(const NsRequest &request, const NsAnswer &answer, std::string &error);
  // entries: the six detector tensors; rects: 8 descriptor words or null;
  // width, height: the frame's size.
  bool detector_frame(float *const entries[kDetectorEntries], const int32_t *rects, int32_t width, int32_t height,
                      std::string &error);
  // Final counts into every header, and meta.json.
  bool finish(std::string &error);

 private:
  bool start_ns(bool float_path, std::string &error);
  bool start_detector(std::string &error);

  std::string dir_;
  RecordInfo info_;
  bool float_path_ = false, detector_ = false, started_ = false;
  size_t count_ = 0;
  static constexpr int kStreams = 8;  // suppressor 6, detector 8
  NpyStreamWriter streams_[kStreams];
};

}  // namespace nnhost

#endif  // NN_TOOLS_RECORDER_H
