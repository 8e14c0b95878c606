// SPDX-License-Identifier: BSD-3-Clause
// Picture sizes from text, JSON and tensor folders.

#include "frame_sizes.h"

#include <filesystem>
#include <fstream>

#include "npy.h"
#include "recorder.h"

namespace nntool {
namespace {

// Digits only, no sign or space; at most kMaxSide.
bool parse_side(const std::string &text, int32_t &side) {
  // 2147483647 has ten digits. The length limit keeps v at 9999999999 or less, so the sum below
  // cannot overflow int64_t.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxSide) return false;
  side = int32_t(v);
  return true;
}

// Finding no size is not a failure: without the file or its image key this returns true with found
// false. Only text that does not parse or a malformed image returns false.
bool meta_size(const std::string &dir, bool &found, FrameSize &size, std::string &error) {
  const std::string path = dir + "/meta.json";
  found = false;
  std::ifstream in(path);
  if (!in) return true;
  try {
    const nlohmann::json meta = nlohmann::json::parse(in);
    if (!meta.is_object() || !meta.contains("image")) return true;
    const nlohmann::json &image = meta.at("image");
    // size may be half written when the second side is bad, so it counts only when found is true.
    if (!image.is_array() || image.size() != 2 || !side_from_json(image[0], size.width) ||
        !side_from_json(image[1], size.height)) {
      error = path + ": \"image\" must be [width, height], whole numbers from 1 to " + std::to_string(kMaxSide) +
              ", found " + image.dump();
      return false;
    }
    found = true;
    return true;
  } catch (const nlohmann::json::exception &e) {
    error = path + ": not valid JSON: " + e.what();
    return false;
  }
}

bool stream_sizes(const std::string &path, size_t frames, std::vector<FrameSize> &sizes, std::string &error) {
  nnhost::NpyStreamReader stream;
  if (!stream.open(path, error)) return false;
  if (stream.type() != nnhost::NpyType::kInt32 || stream.item_elements() != 2) {
    error = path + ": wrong frame shape: expected (2,) int32 (width, height), found " +
            nnhost::shape_text(stream.item_shape()) + (stream.type() == nnhost::NpyType::kInt32 ? "" : ", not int32");
    return false;
  }
  // More sizes than frames are accepted, and the surplus is not read.
  if (stream.count() < frames) {
    error = path + " holds " + std::to_string(stream.count()) + " frame sizes for " + std::to_string(frames) +
            " frames";
    return false;
  }
  for (size_t f = 0; f < frames; ++f) {
    nnhost::NpyArray item;
    if (!stream.read(f, item, error)) return false;
    // Only the lower bound needs a test, since an int32 cannot exceed kMaxSide.
    if (item.i32[0] < 1 || item.i32[1] < 1) {
      error = path + ": frame " + std::to_string(f) + " is " + std::to_string(item.i32[0]) + " x " +
              std::to_string(item.i32[1]) + " (sides must be positive)";
      return false;
    }
    sizes.push_back(FrameSize{item.i32[0], item.i32[1]});
  }
  return true;
}

}  // namespace

std::string size_text(FrameSize size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// Splits at the first x, so 1920x1080 gives 1920 and 1080. A second x lands in the height and
// fails there as a non-digit. size changes only when both sides are good.
bool parse_size(const std::string &text, FrameSize &size) {
  const size_t x = text.find_first_of("xX");
  if (x == std::string::npos) return false;
  FrameSize s;
  if (!parse_side(text.substr(0, x), s.width) || !parse_side(text.substr(x + 1), s.height)) return false;
  size = s;
  return true;
}

bool side_from_json(const nlohmann::json &value, int32_t &side) {
  // Read in the number's own kind: get<int>() would cut 4294967297 to 1.
  int64_t v = 0;
  // The JSON parser stores non-negative integers as unsigned and negative ones as signed. A number
  // written with a fraction or an exponent is neither, so 1080.0 is refused.
  if (value.is_number_unsigned()) {
    // Compared while still unsigned, before the conversion to int64_t, which cannot hold the upper
    // half of the range.
    if (value.get<uint64_t>() > uint64_t(kMaxSide)) return false;
    v = int64_t(value.get<uint64_t>());
  } else if (value.is_number_integer()) {
    v = value.get<int64_t>();
  } else {
    return false;
  }
  if (v < 1 || v > kMaxSide) return false;
  side = int32_t(v);
  return true;
}

bool stored_sizes(const std::string &dir, size_t frames, std::vector<FrameSize> &sizes, std::string &error) {
  sizes.clear();
  bool found = false;
  FrameSize size;
  // Read even when the size stream exists, so a malformed meta.json fails the call either way.
  if (!meta_size(dir, found, size, error)) return false;
  const std::string stream = nnhost::frame_size_stream_file(dir);
  // The stream has a size for each frame and wins over the single size of meta.json.
  if (std::filesystem::exists(stream)) return stream_sizes(stream, frames, sizes, error);
  // With neither source, sizes stays empty and the call still succeeds; the caller has to choose a
  // size.
  if (found) sizes.assign(frames, size);
  return true;
}

}  // namespace nntool
