// ppvpd_encode: turns a JSON list of boxes into the six output tensors a
// detector network would produce for them, as .npy files that ppvpd_detect
// reads. Input: {"width": W, "height": H, "boxes": [...]} for one frame, or
// {"width": W, "height": H, "frames": [{"boxes": [...]}, ...]} (the form
// ppvpd_detect writes); a box is {"class_id": 1, "left": ..., "top": ...,
// "right": ..., "bottom": ..., "confidence": 90} in pixels of the W x H image.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "box_encoder.h"
#include "npy.h"
#include "reference_host.h"
#include "tool_main.h"

namespace {

constexpr const char *kTool = "ppvpd_encode";

bool read_boxes(const nlohmann::json &list, std::vector<nntool::Box> &boxes, std::string &error) {
  if (!list.is_array()) {
    error = "\"boxes\" must be an array";
    return false;
  }
  for (const auto &j : list) {
    nntool::Box b;
    try {
      b.class_id = j.at("class_id").get<int>();
      b.left = j.at("left").get<int>();
      b.top = j.at("top").get<int>();
      b.right = j.at("right").get<int>();
      b.bottom = j.at("bottom").get<int>();
      b.confidence = j.value("confidence", 90);
    } catch (const nlohmann::json::exception &e) {
      error = "box " + std::to_string(boxes.size()) + ": " + e.what();
      return false;
    }
    boxes.push_back(b);
  }
  return true;
}

int encode(const std::string &in, const std::string &dir) {
  std::string error;
  std::ifstream file(in);
  if (!file) return nntool::fail(kTool, in + ": cannot open");
  nlohmann::json doc;
  try {
    file >> doc;
  } catch (const nlohmann::json::exception &e) {
    return nntool::fail(kTool, in + ": not valid JSON: " + e.what());
  }
  if (!doc.is_object()) return nntool::fail(kTool, in + ": expected an object with \"boxes\" or \"frames\"");
  const int w = doc.value("width", nnhost::kNetWidth), h = doc.value("height", nnhost::kNetHeight);

  std::vector<std::vector<nntool::Box>> frames;
  if (doc.contains("frames") && doc["frames"].is_array()) {
    for (const auto &f : doc["frames"]) {
      frames.emplace_back();
      if (!f.is_object() || !f.contains("boxes") || !read_boxes(f["boxes"], frames.back(), error))
        return nntool::fail(kTool, in + ": frame " + std::to_string(frames.size() - 1) + ": " +
                                       (error.empty() ? "expected an object with \"boxes\"" : error));
    }
  } else if (doc.contains("boxes")) {
    frames.emplace_back();
    if (!read_boxes(doc["boxes"], frames.back(), error)) return nntool::fail(kTool, in + ": " + error);
  } else {
    return nntool::fail(kTool, in + ": expected \"boxes\" or \"frames\"");
  }

  // Encode everything before writing anything.
  std::vector<nntool::EncodedFrame> encoded(frames.size());
  for (size_t f = 0; f < frames.size(); ++f)
    if (!nntool::encode_boxes(frames[f], w, h, encoded[f], error))
      return nntool::fail(kTool, in + ": frame " + std::to_string(f) + ": " + error);

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir))
    return nntool::fail(kTool, dir + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
  size_t boxes = 0;
  for (size_t f = 0; f < frames.size(); ++f) {
    boxes += frames[f].size();
    for (int e = 0; e < nnhost::kDetectorTensors; ++e) {
      const size_t planes = e % 2 == 0 ? nnhost::kBoxPlanes : nnhost::kClassPlanes;
      if (!nnhost::write_npy(nnhost::detector_file(dir, unsigned(f), e), nnhost::NpyType::kFloat32,
                             {planes, size_t(nnhost::grid_cells(e / 2))}, encoded[f].tensors[e].data(), error))
        return nntool::fail(kTool, error);
    }
  }
  std::printf("%s: %zu box%s in %zu frame%s written to %s\n", kTool, boxes, boxes == 1 ? "" : "es", frames.size(),
              frames.size() == 1 ? "" : "s", dir.c_str());
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::string in, dir;
  CLI::App app{"Encodes boxes from JSON into the six detector output tensors (.npy) that ppvpd_detect reads.",
               kTool};
  app.add_option("BOXES", in, "JSON: {\"width\", \"height\", \"boxes\": [{\"class_id\", \"left\", \"top\", \"right\", "
                              "\"bottom\", \"confidence\"}]} or {... \"frames\": [{\"boxes\": [...]}]}")
      ->required();
  app.add_option("--out", dir, "folder to write frame_NNNNNN_{boxes,scores}{0,1,2}.npy into")->required();
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return encode(in, dir);
}
