// SPDX-License-Identifier: BSD-3-Clause
// ppvpd_encode: turns a JSON list of boxes into the six output tensors a
// detector network would produce for them, as .npy streams (one per tensor,
// a leading frame axis) and meta.json with the image size, which
// ppvpd_detect reads. Input: {"width": W, "height": H, "boxes": [...]} for
// one frame, or {"width": W, "height": H, "frames": [{"boxes": [...]}, ...]}
// (the form ppvpd_detect writes); a box is {"class_id": 1, "left": ...,
// "top": ..., "right": ..., "bottom": ..., "confidence": 90} in pixels of
// the W x H image, confidence in percent.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "box_encoder.h"
#include "npy.h"
#include "recorder.h"
#include "reference_host.h"
#include "tool_main.h"

namespace {

using nlohmann::json;

constexpr const char *kTool = "ppvpd_encode";
constexpr double kDefaultConfidence = 90.0;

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
enum class Want { kNumber, kInteger, kPositiveInteger };

const char *wanted(Want w) {
  switch (w) {
    case Want::kNumber: return "a number";
    case Want::kInteger: return "an integer";
    case Want::kPositiveInteger: return "a positive integer";
  }
  return "";
}

bool get(const json &obj, const char *key, Want want, const std::string &where, bool required, double &out,
         std::string &error) {
  const auto it = obj.find(key);
  if (it == obj.end()) {
    if (!required) return true;
    error = where + "missing \"" + key + "\" (expected " + wanted(want) + ")";
    return false;
  }
  const bool integral = it->is_number() && std::isfinite(it->get<double>()) &&
                        it->get<double>() == std::floor(it->get<double>()) && std::fabs(it->get<double>()) < 1e9;
  const bool ok = want == Want::kNumber            ? it->is_number()
                  : want == Want::kInteger         ? integral
                                                   : integral && it->get<double>() > 0;
  if (!ok) {
    error = where + "\"" + key + "\" must be " + wanted(want) + ", found " + found(*it);
    return false;
  }
  out = it->get<double>();
  return true;
}

bool read_box(const json &j, const std::string &where, nntool::Box &b, std::string &error) {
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
  b.class_id = int(class_id);
  b.confidence = confidence;
  return true;
}

void warn_about_confidence(const std::string &where, double confidence) {
  if (confidence > 0.0 && confidence <= 1.0)
    std::fprintf(stderr, "%s: warning: %sconfidence %g reads as %g %% (confidence is in percent, 0 to 100)\n", kTool,
                 where.c_str(), confidence, confidence);
  if (nntool::encoded_percent(confidence) <= nntool::kThresholdPercent)
    std::fprintf(stderr, "%s: warning: %sconfidence %g %% is not above the detector's %g %% threshold: it will "
                 "not be reported\n", kTool, where.c_str(), confidence, nntool::kThresholdPercent);
}

bool read_boxes(const json &frame, const std::string &where, std::vector<nntool::Box> &boxes, std::string &error) {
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
    const std::string box_where = where + "box " + std::to_string(boxes.size()) + ": ";
    nntool::Box b;
    if (!read_box(j, box_where, b, error)) return false;
    warn_about_confidence(box_where, b.confidence);
    boxes.push_back(b);
  }
  return true;
}

// The files this tool (and the recorder) writes into a tensor folder.
bool is_frame_file(const std::string &name) {
  static const std::regex kOwn(
      R"(meta\.json|frame_(boxes|scores)[0-2]\.npy|frame_resize\.npy|frame_[0-9]{6}_((boxes|scores)[0-2]|resize)\.npy)");
  return std::regex_match(name, kOwn);
}

// A folder to write into: created, or empty, or (with force) rid of the
// frame files of an earlier run.
bool prepare_folder(const std::string &dir, bool force, std::string &error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    error = dir + ": cannot create the folder" + (ec ? ": " + ec.message() : "");
    return false;
  }
  std::vector<std::filesystem::path> own;
  size_t entries = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    ++entries;
    if (is_frame_file(e.path().filename().string())) own.push_back(e.path());
  }
  if (entries == 0) return true;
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

bool write_tensors(const std::string &dir, int w, int h, const std::vector<nntool::EncodedFrame> &encoded,
                   std::string &error) {
  for (int e = 0; e < nnhost::kDetectorTensors; ++e) {
    const size_t planes = e % 2 == 0 ? nnhost::kBoxPlanes : nnhost::kClassPlanes;
    nnhost::NpyStreamWriter stream;
    if (!stream.open(nnhost::detector_stream_file(dir, e), nnhost::NpyType::kFloat32,
                     {planes, size_t(nnhost::grid_cells(e / 2))}, error))
      return false;
    for (const nntool::EncodedFrame &f : encoded)
      if (!stream.append(f.tensors[e].data(), error)) return false;
    if (!stream.close(error)) return false;
  }
  nnhost::RecordInfo info;
  info.tool = kTool;
  info.image_width = w;
  info.image_height = h;
  return nnhost::write_meta(dir, info, true, false, encoded.size(), error);
}

int encode(const std::string &in, const std::string &dir, bool force) {
  std::string error;
  std::ifstream file(in);
  if (!file) return nntool::fail(kTool, in + ": cannot open");
  json doc;
  try {
    file >> doc;
  } catch (const json::exception &e) {
    return nntool::fail(kTool, in + ": not valid JSON: " + e.what());
  }
  const std::string where = in + ": ";
  if (!doc.is_object())
    return nntool::fail(kTool, where + "expected an object with \"boxes\" or \"frames\", found " + found(doc));
  double w = nnhost::kNetWidth, h = nnhost::kNetHeight;
  if (!get(doc, "width", Want::kPositiveInteger, where, false, w, error) ||
      !get(doc, "height", Want::kPositiveInteger, where, false, h, error))
    return nntool::fail(kTool, error);

  std::vector<std::vector<nntool::Box>> frames;
  if (const auto it = doc.find("frames"); it != doc.end()) {
    if (!it->is_array()) return nntool::fail(kTool, where + "\"frames\" must be an array, found " + found(*it));
    for (const json &f : *it) {
      const std::string frame_where = where + "frame " + std::to_string(frames.size()) + ": ";
      if (!f.is_object())
        return nntool::fail(kTool, frame_where + "expected an object with \"boxes\", found " + found(f));
      frames.emplace_back();
      if (!read_boxes(f, frame_where, frames.back(), error)) return nntool::fail(kTool, error);
    }
  } else if (doc.contains("boxes")) {
    frames.emplace_back();
    if (!read_boxes(doc, where, frames.back(), error)) return nntool::fail(kTool, error);
  } else {
    return nntool::fail(kTool, where + "expected \"boxes\" or \"frames\"");
  }

  // Encode everything before writing anything.
  std::vector<nntool::EncodedFrame> encoded(frames.size());
  for (size_t f = 0; f < frames.size(); ++f)
    if (!nntool::encode_boxes(frames[f], int(w), int(h), encoded[f], error))
      return nntool::fail(kTool, where + "frame " + std::to_string(f) + ": " + error);

  if (!prepare_folder(dir, force, error) || !write_tensors(dir, int(w), int(h), encoded, error))
    return nntool::fail(kTool, error);
  size_t boxes = 0;
  for (const auto &f : frames) boxes += f.size();
  std::printf("%s: %zu box%s in %zu frame%s of %d x %d written to %s\n", kTool, boxes, boxes == 1 ? "" : "es",
              frames.size(), frames.size() == 1 ? "" : "s", int(w), int(h), dir.c_str());
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::string in, dir;
  bool force = false;
  CLI::App app{"Encodes boxes from JSON into the six detector output tensors that ppvpd_detect reads:\n"
               "frame_{boxes,scores}<l>.npy with a leading frame axis, and meta.json with the image size.\n\n"
               "Exit status: 0 done; 1 failed (bad JSON, a box that cannot be encoded; nothing written);\n"
               "2 usage error.",
               kTool};
  app.add_option("BOXES", in,
                 "JSON: {\"width\", \"height\", \"boxes\": [{\"class_id\", \"left\", \"top\", \"right\", \"bottom\", "
                 "\"confidence\"}]}\nor {... \"frames\": [{\"boxes\": [...]}]}; edges in pixels (fractions "
                 "allowed), confidence in percent (0 to 100, default 90)")
      ->required();
  app.add_option("--out", dir, "folder to write the tensors into (created; must be empty)")->required();
  app.add_flag("--force", force, "write into a folder that is not empty, replacing the tensor files and meta.json");
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return encode(in, dir, force);
}
