// ppvpd_detect: runs the detector post-processor through the reference host
// over recorded or encoded network output tensors, frame by frame, and shows
// the boxes as a table, as JSON and drawn on a picture.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DB_PPVPD.h"
#include "canvas.h"
#include "output_file.h"
#include "reference_host.h"
#include "tool_main.h"

namespace {

constexpr const char *kTool = "ppvpd_detect";
constexpr int kDefaultMax = 100;

struct Options {
  std::string tensors, image, size, json, draw, record;
  int max = kDefaultMax;
};

struct FrameResult {
  std::vector<_PPVD_RESULT> boxes;
};

// The image size ppvpd_encode or the recorder stored with the tensors;
// false when there is none (older folders).
bool stored_size(const std::string &dir, int &w, int &h, std::string &error) {
  const std::string path = dir + "/meta.json";
  std::ifstream in(path);
  if (!in) return false;
  try {
    const nlohmann::json meta = nlohmann::json::parse(in);
    if (!meta.contains("image")) return false;
    const nlohmann::json &image = meta.at("image");
    if (!image.is_array() || image.size() != 2 || !image[0].is_number_integer() || !image[1].is_number_integer() ||
        image[0].get<int>() <= 0 || image[1].get<int>() <= 0) {
      error = path + ": \"image\" must be [width, height] with positive integers";
      return false;
    }
    w = image[0].get<int>();
    h = image[1].get<int>();
    return true;
  } catch (const nlohmann::json::exception &e) {
    error = path + ": not valid JSON: " + e.what();
    return false;
  }
}

bool parse_size(const std::string &text, int &w, int &h) {
  char x = 0, extra = 0;
  return std::sscanf(text.c_str(), "%d%c%d%c", &w, &x, &h, &extra) == 3 && (x == 'x' || x == 'X') && w > 0 &&
         h > 0;
}

// OUT.png for one frame; OUT_000001.png and so on when there are several.
std::string frame_picture(const std::string &path, unsigned frame, unsigned frames) {
  if (frames == 1) return path;
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  char tag[16];
  std::snprintf(tag, sizeof tag, "_%06u", frame);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + tag;
  return path.substr(0, dot) + tag + path.substr(dot);
}

nntool::Rgb class_colour(int id) {
  switch (id) {
    case 1: return {230, 60, 60};
    case 2: return {60, 200, 80};
    case 3: return {70, 130, 240};
    case 6: return {240, 200, 40};
    default: return {255, 255, 255};
  }
}

void print_table(unsigned frame, const FrameResult &r) {
  std::printf("frame %u: %zu box%s\n", frame, r.boxes.size(), r.boxes.size() == 1 ? "" : "es");
  if (r.boxes.empty()) return;
  std::printf("  %3s  %5s  %4s  %6s  %6s  %6s  %6s\n", "#", "class", "conf", "left", "top", "right", "bottom");
  for (size_t i = 0; i < r.boxes.size(); ++i) {
    const _PPVD_RESULT &b = r.boxes[i];
    std::printf("  %3zu  %5d  %3u%%  %6u  %6u  %6u  %6u\n", i, b.class_id, b.confidence, b.left, b.top, b.right,
                b.bottom);
  }
}

nlohmann::json to_json(int w, int h, const std::vector<FrameResult> &frames) {
  nlohmann::json j = {{"width", w}, {"height", h}, {"frames", nlohmann::json::array()}};
  for (size_t f = 0; f < frames.size(); ++f) {
    nlohmann::json boxes = nlohmann::json::array();
    for (const _PPVD_RESULT &b : frames[f].boxes)
      boxes.push_back({{"class_id", b.class_id}, {"confidence", b.confidence}, {"left", b.left}, {"top", b.top},
                       {"right", b.right}, {"bottom", b.bottom}});
    j["frames"].push_back({{"frame", f}, {"boxes", boxes}});
  }
  return j;
}

void draw_boxes(nntool::Canvas &cv, const FrameResult &r) {
  const int scale = cv.width() >= 1200 ? 2 : 1;
  const int thickness = cv.width() >= 1200 ? 3 : 2;
  for (const _PPVD_RESULT &b : r.boxes) {
    const nntool::Rgb c = class_colour(b.class_id);
    cv.outline_rect(int(b.left), int(b.top), int(b.right), int(b.bottom), thickness, c);
    const std::string label = "class " + std::to_string(b.class_id) + "  " + std::to_string(b.confidence) + "%";
    const int lw = nntool::Canvas::text_width(label, scale) + 6, lh = nntool::Canvas::text_height(scale) + 6;
    int ly = int(b.top) - lh;
    if (ly < 0) ly = int(b.top);
    cv.fill_rect(int(b.left), ly, int(b.left) + lw, ly + lh, c);
    cv.text(int(b.left) + 3, ly + 3, label, nntool::Rgb{0, 0, 0}, scale);
  }
}

int detect(const Options &opt) {
  std::string error;
  int w = nnhost::kNetWidth, h = nnhost::kNetHeight;
  if (!opt.size.empty() && !parse_size(opt.size, w, h)) {
    std::fprintf(stderr, "%s: --size: \"%s\" is not WxH with positive integers\nRun with --help for usage.\n",
                 kTool, opt.size.c_str());
    return nntool::kExitUsage;
  }
  std::error_code ec;
  if (!opt.record.empty() && std::filesystem::equivalent(opt.tensors, opt.record, ec))
    return nntool::fail(kTool, "--record " + opt.record + " is the folder the tensors are read from");
  nntool::ImageFormat draw_format = nntool::ImageFormat::kPng;
  if (!opt.draw.empty() && !nntool::image_format_of(opt.draw, draw_format)) {
    std::fprintf(stderr, "%s: --draw: \"%s\" does not end in .png, .jpg or .jpeg\nRun with --help for usage.\n",
                 kTool, opt.draw.c_str());
    return nntool::kExitUsage;
  }
  const unsigned frames = nnhost::count_detector_frames(opt.tensors, error);
  if (!error.empty()) return nntool::fail(kTool, error);
  if (frames == 0)
    return nntool::fail(kTool, opt.tensors + " holds no tensors (expected " +
                                   nnhost::detector_stream_file(opt.tensors, 0) + " and its five companions)");
  int stored_w = 0, stored_h = 0;
  const bool stored = stored_size(opt.tensors, stored_w, stored_h, error);
  if (!error.empty()) return nntool::fail(kTool, error);
  if (stored && opt.size.empty()) {
    w = stored_w;
    h = stored_h;
  }

  // The caller's image: its size is the frame size and the reporting size.
  nntool::Canvas background(nnhost::kNetWidth, nnhost::kNetHeight, nntool::Rgb{40, 40, 40});
  if (!opt.image.empty()) {
    if (!nntool::Canvas::load_png(opt.image, background, error)) return nntool::fail(kTool, error);
    w = background.width();
    h = background.height();
    if (stored && (w != stored_w || h != stored_h))
      std::fprintf(stderr, "%s: warning: the tensors were made for %d x %d, %s is %d x %d: boxes are scaled to it\n",
                   kTool, stored_w, stored_h, opt.image.c_str(), w, h);
  } else if (!opt.size.empty() || stored) {
    background = nntool::Canvas(w, h, nntool::Rgb{40, 40, 40});
  }

  nntool::OutputFile json_file;
  std::vector<std::unique_ptr<nntool::OutputFile>> pictures;
  if (!opt.json.empty() && !json_file.create(opt.json, error)) return nntool::fail(kTool, error);
  for (unsigned f = 0; f < frames && !opt.draw.empty(); ++f) {
    pictures.push_back(std::make_unique<nntool::OutputFile>());
    if (!pictures.back()->create(frame_picture(opt.draw, f, frames), error)) return nntool::fail(kTool, error);
  }

  nnhost::ReferenceHost host;
  host.set_detector_backend(nnhost::make_detector_replay(opt.tensors));
  nnhost::RecordInfo info;
  info.tool = kTool;
  info.image_width = w;
  info.image_height = h;
  if (!opt.record.empty() && !host.record_to(opt.record, info, error)) return nntool::fail(kTool, error);
  if (DB_PPVPD_init(host.lib(), 0, 0, 0, 0, 0, nnhost::kNetWidth, nnhost::kNetHeight) != 0)
    return nntool::fail(kTool, "the detector could not be set up: " + host.error());

  nnhost::Frame frame;
  frame.width = w;
  frame.height = h;
  const int32_t frame_info[4] = {0, 0, w, h};
  std::vector<FrameResult> results(frames);
  bool ok = true;
  for (unsigned f = 0; f < frames && ok; ++f) {
    std::vector<_PPVD_RESULT> out(size_t(opt.max));
    const int n = DB_PPVPD_process(reinterpret_cast<nn_word>(&frame), frame_info, opt.max, out.data());
    if (n < 0) {
      error = "frame " + std::to_string(f) + " failed" + (host.error().empty() ? "" : ": " + host.error());
      ok = false;
      break;
    }
    out.resize(size_t(n));
    results[f].boxes = std::move(out);
    print_table(f, results[f]);
  }
  DB_PPVPD_uninit();
  std::string why;
  if (!host.finish_recording(why) && ok) {
    ok = false;
    error = why;
  }
  if (!ok) return nntool::fail(kTool, error);

  if (!opt.json.empty()) {
    std::ofstream js(json_file.temp_path());
    js << to_json(w, h, results).dump(2) << "\n";
    js.close();
    if (!js) return nntool::fail(kTool, "cannot write " + opt.json);
  }
  for (unsigned f = 0; f < pictures.size(); ++f) {
    nntool::Canvas cv = background;
    draw_boxes(cv, results[f]);
    if (!cv.write(pictures[f]->temp_path(), draw_format, error)) return nntool::fail(kTool, error);
  }
  if (!opt.json.empty() && !json_file.commit(error)) return nntool::fail(kTool, error);
  for (auto &p : pictures)
    if (!p->commit(error)) return nntool::fail(kTool, error);
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  CLI::App app{"Runs the ppvpd detector post-processor through the reference host over the network output\n"
               "tensors in DIR (frame_boxes<l>.npy [F][48][N] and frame_scores<l>.npy [F][4][N] for the levels\n"
               "l = 0, 1, 2 of a 416 x 544 input, or the older frame_NNNNNN_*.npy, one file per frame) and\n"
               "reports the boxes of every frame, in the image size stored in DIR/meta.json.\n\n"
               "Exit status: 0 done; 1 failed (nothing written); 2 usage error.",
               kTool};
  app.add_option("--tensors", opt.tensors, "folder with the tensors of one or more frames")
      ->required()
      ->check(CLI::ExistingDirectory);
  auto *image = app.add_option("--image", opt.image, "PNG to report the boxes in and draw them on");
  app.add_option("--size", opt.size, "image size WxH to report the boxes in (default: DIR/meta.json, else 416x544)")
      ->excludes(image);
  app.add_option("--max", opt.max, "most boxes reported per frame")->check(CLI::Range(0, 100000))->capture_default_str();
  app.add_option("--json", opt.json, "write the boxes as JSON");
  app.add_option("--draw", opt.draw,
                 "write a picture with the boxes drawn, PNG or JPEG by the extension (one per frame: OUT_NNNNNN.png)");
  app.add_option("--record", opt.record, "write what the library hands the host, and the tensors, into DIR");
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return detect(opt);
}
