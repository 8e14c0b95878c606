// SPDX-License-Identifier: BSD-3-Clause
// Box files in, tensor folders out.

#include "box_file.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "npy.h"
#include "recorder.h"
#include "reference_host.h"

namespace nntool {
namespace {

using nlohmann::json;

constexpr double kDefaultConfidence = 90.0;
constexpr double kIntegerLimit = 1e9;  // class ids: far beyond any, and exact in a double
constexpr size_t kSizeWords = 2;       // frame_size.npy: width, height

// The text for the end of a type error. Numbers are dumped, so a fractional class id reads as:
// must be an integer, found 1.5.
std::string found(const json &j) {
  switch (j.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "true/false";
    case json::value_t::null: return "null";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return j.dump();  // a number of the wrong kind: show it
  }
}

// The value of key in obj; a message naming the key and the type when it is
// missing (and required) or not what is wanted.
enum class Want { kNumber, kInteger, kSide };

std::string wanted(Want w) {
  switch (w) {
    case Want::kNumber: return "a number";
    case Want::kInteger: return "an integer";
    case Want::kSide: return "a positive integer up to " + std::to_string(kMaxSide);
  }
  // Not reached for the three kinds above; it gives the function a value on every path.
  return "";
}

// An optional key that is absent returns true with out untouched, so the caller's initial value is
// the default. That is how a frame inherits the document's size and a box gets its 90 percent.
bool get(const json &obj, const char *key, Want want, const std::string &where, bool required, double &out,
         std::string &error) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (!required) return true;
    error = where + "missing \"" + key + "\" (expected " + wanted(want) + ")";
    return false;
  }
  int32_t side = 0;
  // is_number comes first because get<double>() throws on a string or an object. Comparing with
  // floor lets 2.0 pass as an integer and refuses 2.5.
  const bool integral = it->is_number() && std::isfinite(it->get<double>()) &&
                        it->get<double>() == std::floor(it->get<double>()) &&
                        std::fabs(it->get<double>()) < kIntegerLimit;
  // Sides are stricter than class ids: side_from_json looks at how the number is stored, so 1920.0
  // is refused as a width while 2.0 is accepted as a class id.
  const bool ok = want == Want::kNumber    ? it->is_number()
                  : want == Want::kInteger ? integral
                                           : side_from_json(*it, side);
  if (!ok) {
    error = where + "\"" + key + "\" must be " + wanted(want) + ", found " + found(*it);
    return false;
  }
  out = want == Want::kSide ? double(side) : it->get<double>();
  return true;
}

// size is both the default and the result: a missing side keeps its value, and nothing is stored
// unless both sides are good.
bool get_size(const json &obj, const std::string &where, FrameSize &size, std::string &error) {
  double w = size.width, h = size.height;
  if (!get(obj, "width", Want::kSide, where, false, w, error) ||
      !get(obj, "height", Want::kSide, where, false, h, error))
    return false;
  size = {int32_t(w), int32_t(h)};
  return true;
}

// Tests types only; a negative or unknown class id gets through here. On failure b may be half
// filled, and the caller drops it.
bool read_box(const json &j, const std::string &where, Box &b, std::string &error) {
  if (!j.is_object()) {
    error = where + "expected an object, found " + found(j);
    return false;
  }
  double class_id = 0, confidence = kDefaultConfidence;
  if (!get(j, "class_id", Want::kInteger, where, true, class_id, error) ||
      !get(j, "left", Want::kNumber, where, true, b.left, error) ||
      !get(j, "top", Want::kNumber, where, true, b.top, error) ||
      !get(j, "right", Want::kNumber, where, true, b.right, error) ||
      !get(j, "bottom", Want::kNumber, where, true, b.bottom, error) ||
      !get(j, "confidence", Want::kNumber, where, false, confidence, error))
    return false;
  // The cast cannot overflow, because get refused anything of magnitude 1e9 or more.
  b.class_id = int(class_id);
  b.confidence = confidence;
  return true;
}

// The two tests are independent, so one box can draw both warnings, and neither stops the reading.
void warn_about_confidence(const char *tool, const std::string &where, double confidence) {
  // 0 means the same as a fraction and as a percentage, so it is left out; 1 is included because
  // it may have been meant as 100 %.
  if (confidence > 0.0 && confidence <= 1.0)
    std::fprintf(stderr, "%s: warning: %sconfidence %g reads as %g %% (confidence is in percent, 0 to 100)\n", tool,
                 where.c_str(), confidence, confidence);
  // The encoded score is compared, not the number in the file, because a whole percent is aimed at
  // the middle of its step.
  if (encoded_percent(confidence) <= kThresholdPercent)
    std::fprintf(stderr, "%s: warning: %sconfidence %g %% is not above the detector's %g %% threshold: it will "
                 "not be reported\n", tool, where.c_str(), confidence, kThresholdPercent);
}

// On entry out.size must hold the document's size and out.boxes must be empty, since its length
// numbers the boxes in messages. An empty array is accepted and gives a frame without boxes.
bool read_frame(const json &frame, const std::string &where, const char *tool, BoxFrame &out, std::string &error) {
  if (!get_size(frame, where, out.size, error)) return false;
  const auto it = frame.find("boxes");
  if (it == frame.end()) {
    error = where + "missing \"boxes\" (expected an array)";
    return false;
  }
  if (!it->is_array()) {
    error = where + "\"boxes\" must be an array, found " + found(*it);
    return false;
  }
  for (const json &j : *it) {
    const std::string box_where = where + "box " + std::to_string(out.boxes.size()) + ": ";
    Box b;
    if (!read_box(j, box_where, b, error)) return false;
    warn_about_confidence(tool, box_where, b.confidence);
    // Added only once it is read in full, so the next box's number in messages stays equal to its
    // zero-based position in the array.
    out.boxes.push_back(b);
  }
  return true;
}

// The files this tool (and the recorder) writes into a tensor folder.
bool is_frame_file(const std::string &name) {
  // Compiled once, on the first call. The whole name has to match: frame_000012_boxes0.npy does,
  // frame_12_boxes0.npy and notes.json do not.
  static const std::regex kOwn(
      R"(meta\.json|frame_(boxes|scores)[0-2]\.npy|frame_(resize|size)\.npy|frame_[0-9]{6}_((boxes|scores)[0-2]|resize)\.npy)");
  return std::regex_match(name, kOwn);
}

// A folder to write into: created, or empty, or (with force) rid of the
// frame files of an earlier run.
bool prepare_folder(const std::string &dir, bool force, std::string &error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing folder is no error to create_directories; the second test catches a path that is
  // there but is something else.
  if (ec || !std::filesystem::is_directory(dir)) {
    error = dir + ": cannot create the folder" + (ec ? ": " + ec.message() : "");
    return false;
  }
  // Names are only gathered in this pass, so the refusal below is decided on the full count before
  // anything has been removed.
  std::vector<std::filesystem::path> own;
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    if (is_frame_file(e.path().filename().string())) own.push_back(e.path());
  }
  if (entries == 0) return true;
  // With force, only entries that is_frame_file knows are deleted; anything else in the folder
  // stays.
  if (!force) {
    error = dir + " is not empty (" + std::to_string(entries) + (entries == 1 ? " entry" : " entries") +
            "); --force replaces the tensor files and meta.json in it";
    return false;
  }
  for (const auto &p : own)
    if (!std::filesystem::remove(p, ec) || ec) {
      error = p.string() + ": cannot remove: " + ec.message();
      return false;
    }
  return true;
}

// The shape of one frame's item, without the frame axis. Tensors alternate boxes and scores per
// level: e = 3 is odd, so it has class planes, on the grid of level 3 / 2 = 1.
std::vector<size_t> tensor_shape(int e) {
  return {size_t(e % 2 == 0 ? nnhost::kBoxPlanes : nnhost::kClassPlanes), size_t(nnhost::grid_cells(e / 2))};
}

// The streams, filled one frame at a time.
bool write_streams(const std::string &dir, const char *tool, const BoxFile &boxes, std::string &error) {
  nnhost::NpyStreamWriter streams[nnhost::kDetectorTensors], sizes;
  // Every stream is opened before the first frame is encoded, so a file that cannot be created
  // costs no encoding.
  for (int e = 0; e < nnhost::kDetectorTensors; ++e)
    if (!streams[e].open(nnhost::detector_stream_file(dir, e), nnhost::NpyType::kFloat32, tensor_shape(e), error))
      return false;
  if (!sizes.open(nnhost::frame_size_stream_file(dir), nnhost::NpyType::kInt32, {kSizeWords}, error)) return false;
  EncodedFrame encoded;
  for (size_t f = 0; f < boxes.frames.size(); ++f) {
    const BoxFrame &frame = boxes.frames[f];
    if (!encode_boxes(frame.boxes, frame.size.width, frame.size.height, encoded, error)) {
      error = "frame " + std::to_string(f) + ": " + error;
      return false;
    }
    for (int e = 0; e < nnhost::kDetectorTensors; ++e)
      if (!streams[e].append(encoded.tensors[e].data(), error)) return false;
    // Width first, the order in which stream_sizes in frame_sizes.cpp reads the pair back.
    const int32_t size[kSizeWords] = {frame.size.width, frame.size.height};
    if (!sizes.append(size, error)) return false;
  }
  // Closed by hand because closing can fail and the caller must hear of it. meta.json follows
  // last, so it is written only after every stream has closed well.
  for (nnhost::NpyStreamWriter &s : streams)
    if (!s.close(error)) return false;
  if (!sizes.close(error)) return false;
  nnhost::RecordInfo info;
  info.tool = tool;
  // The document's size, a single pair; sizes that differ by frame are kept in the size stream
  // alone.
  info.image_width = boxes.size.width;
  info.image_height = boxes.size.height;
  return nnhost::write_meta(dir, info, true, false, boxes.frames.size(), error);
}

// Runs after prepare_folder has succeeded, so the matching files are this run's own. Its errors go
// to a local code and are dropped, which keeps the message of the write that failed.
void remove_frame_files(const std::string &dir) {
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(dir, ec))
    if (is_frame_file(e.path().filename().string())) std::filesystem::remove(e.path(), ec);
}

}  // namespace

size_t BoxFile::box_count() const {
  size_t n = 0;
  for (const BoxFrame &f : frames) n += f.boxes.size();
  return n;
}

bool read_box_file(const std::string &path, const char *tool, BoxFile &out, std::string &error) {
  std::ifstream file(path);
  if (!file) {
    error = path + ": cannot open";
    return false;
  }
  json doc;
  try {
    // parse, unlike operator>>, reads to the end and refuses what follows
    // the document.
    doc = json::parse(file);
  } catch (const json::exception &e) {
    error = path + ": not valid JSON: " + e.what();
    return false;
  }
  const std::string where = path + ": ";
  if (!doc.is_object()) {
    error = where + "expected an object with \"boxes\" or \"frames\", found " + found(doc);
    return false;
  }
  // Starts from the default FrameSize, which stands if the document names no size. After a failure
  // further down, out may hold the frames read so far.
  out = BoxFile{};
  if (!get_size(doc, where, out.size, error)) return false;
  // When a document has both keys, frames wins and the outer boxes are not read.
  if (const auto it = doc.find("frames"); it != doc.end()) {
    if (!it->is_array()) {
      error = where + "\"frames\" must be an array, found " + found(*it);
      return false;
    }
    for (const json &f : *it) {
      const std::string frame_where = where + "frame " + std::to_string(out.frames.size()) + ": ";
      if (!f.is_object()) {
        error = frame_where + "expected an object with \"boxes\", found " + found(f);
        return false;
      }
      // Added before it is read, with the document's size, so that read_frame fills it in place
      // and overrides only the sides the frame gives.
      out.frames.push_back(BoxFrame{out.size, {}});
      if (!read_frame(f, frame_where, tool, out.frames.back(), error)) return false;
    }
  } else if (doc.contains("boxes")) {
    out.frames.push_back(BoxFrame{out.size, {}});
    // The document doubles as its own single frame, so its size is read a second time, to the same
    // result.
    if (!read_frame(doc, where, tool, out.frames.back(), error)) return false;
  } else {
    error = where + "expected \"boxes\" or \"frames\"";
    return false;
  }
  for (size_t f = 0; f < out.frames.size(); ++f)
    if (!check_boxes(out.frames[f].boxes, out.frames[f].size.width, out.frames[f].size.height, error)) {
      error = where + "frame " + std::to_string(f) + ": " + error;
      return false;
    }
  return true;
}

uint64_t folder_bytes_per_frame() {
  uint64_t floats = 0;
  for (int e = 0; e < nnhost::kDetectorTensors; ++e) floats += uint64_t(nnhost::tensor_floats(e));
  // The size pair adds 2 * 4 = 8 bytes. File headers and meta.json are not counted.
  return floats * sizeof(float) + kSizeWords * sizeof(int32_t);
}

bool write_tensor_folder(const std::string &dir, bool force, const char *tool, const BoxFile &boxes,
                         std::string &error) {
  // Looking through all frames first means that a bad box in the last one cannot cost the earlier
  // run that force would delete.
  for (size_t f = 0; f < boxes.frames.size(); ++f)
    if (!check_boxes(boxes.frames[f].boxes, boxes.frames[f].size.width, boxes.frames[f].size.height, error)) {
      error = "frame " + std::to_string(f) + ": " + error;
      return false;
    }
  // A failure here must not lead to the cleanup below: when the folder was refused for not being
  // empty, its frame files belong to an earlier run.
  if (!prepare_folder(dir, force, error)) return false;
  if (write_streams(dir, tool, boxes, error)) return true;
  remove_frame_files(dir);
  return false;
}

}  // namespace nntool
