// SPDX-License-Identifier: BSD-3-Clause
// ppvpd_detect: runs the detector post-processor through the reference host,
// frame by frame, over recorded or encoded network output tensors or over
// pictures run through an ONNX model, and shows the boxes as a table, as JSON
// and drawn on a picture.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DB_PPVPD.h"
#include "canvas.h"
#include "frame_sizes.h"
#include "output_file.h"
#include "reference_host.h"
#include "tool_main.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace {

constexpr const char *kTool = "ppvpd_detect";
constexpr int kDefaultMax = 100;
// The library keeps at most 2000 candidates of a frame, so asking it for
// that many records gets every box it finds: the tool cuts to --max itself
// and can say how many there were.
constexpr int kMostFound = 2000;
const nntool::Rgb kBackground{40, 40, 40};

struct Options {
  std::string tensors, host, size, json, draw, record;
  std::vector<std::string> images;
  int max = kDefaultMax;
};

struct FrameResult {
  std::vector<_PPVD_RESULT> boxes;
  int found = 0;  // boxes the library found, before the cut at --max
};

// What one frame is run on: its size (the frame's and the one its boxes are
// reported in) and, from a picture file, the file. A model run reads each
// picture's pixels only while its frame is processed and drawn, so a run over
// many pictures holds one at a time; a tensor run's --image, read once when
// it is drawn on, serves every frame. A frame without a picture has no pixels
// at all until it is drawn on.
struct FrameInput {
  std::string image;  // empty when the frame has no picture file
  nntool::FrameSize size;
  std::shared_ptr<const nntool::Canvas> picture;  // the tensor run's shared --image
};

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

// "kept 2 of 4 found", for a frame cut at --max.
std::string cut_text(const FrameResult &r, int max) {
  if (r.found <= int(r.boxes.size())) return "";
  const bool at_least = r.found >= kMostFound && max < kMostFound;
  return " (cut at --max " + std::to_string(max) + ": " + std::to_string(r.boxes.size()) + " kept of " +
         (at_least ? "at least " : "") + std::to_string(r.found) + " found)";
}

void print_table(unsigned frame, const FrameInput &in, const FrameResult &r, int max) {
  const std::string source = in.image.empty() ? "" : " (" + in.image + ")";
  std::printf("frame %u%s: %zu box%s%s\n", frame, source.c_str(), r.boxes.size(), r.boxes.size() == 1 ? "" : "es",
              cut_text(r, max).c_str());
  if (r.boxes.empty()) return;
  std::printf("  %3s  %5s  %4s  %6s  %6s  %6s  %6s\n", "#", "class", "conf", "left", "top", "right", "bottom");
  for (size_t i = 0; i < r.boxes.size(); ++i) {
    const _PPVD_RESULT &b = r.boxes[i];
    std::printf("  %3zu  %5d  %3u%%  %6u  %6u  %6u  %6u\n", i, b.class_id, b.confidence, b.left, b.top, b.right,
                b.bottom);
  }
}

// The layout the README documents: the first frame's size on top, and per
// frame its number, size, the count found, the boxes kept and, for a frame
// from a picture file, the file.
nlohmann::json to_json(const std::vector<FrameInput> &inputs, const std::vector<FrameResult> &frames) {
  nlohmann::json j = {{"width", inputs[0].size.width},
                      {"height", inputs[0].size.height},
                      {"frames", nlohmann::json::array()}};
  for (size_t f = 0; f < frames.size(); ++f) {
    nlohmann::json boxes = nlohmann::json::array();
    for (const _PPVD_RESULT &b : frames[f].boxes)
      boxes.push_back({{"class_id", b.class_id}, {"confidence", b.confidence}, {"left", b.left}, {"top", b.top},
                       {"right", b.right}, {"bottom", b.bottom}});
    const FrameInput &in = inputs[f];
    nlohmann::json frame = {{"frame", f},
                            {"width", in.size.width},
                            {"height", in.size.height},
                            {"found", frames[f].found},
                            {"boxes", boxes}};
    if (!in.image.empty()) frame["image"] = in.image;
    j["frames"].push_back(frame);
  }
  return j;
}

// DIR/<name of the picture>.png per frame; a name seen before gets the frame
// number too.
std::vector<std::string> pictures_in_folder(const std::string &dir, const std::vector<FrameInput> &inputs) {
  std::vector<std::string> paths;
  for (size_t f = 0; f < inputs.size(); ++f) {
    std::string name = std::filesystem::path(inputs[f].image).stem().string();
    for (size_t g = 0; g < f; ++g)
      if (std::filesystem::path(inputs[g].image).stem() == name) {
        name += "_" + std::to_string(f);
        break;
      }
    paths.push_back((std::filesystem::path(dir) / (name + ".png")).string());
  }
  return paths;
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

bool load_picture(const std::string &path, std::shared_ptr<const nntool::Canvas> &picture, std::string &error) {
  nntool::Canvas loaded(1, 1, kBackground);
  if (!nntool::Canvas::load_png(path, loaded, error)) return false;
  picture = std::make_shared<const nntool::Canvas>(std::move(loaded));
  return true;
}

// The frames of a run, one entry each: one per tensor set in --tensors, or
// one per picture with a model. In --tensors a frame's size is the caller's
// picture's, else --size, else the size stored with the tensors for that
// frame, else the network's; the picture's pixels are read only to be drawn
// on.
bool frame_inputs(const Options &opt, bool drawing, std::vector<FrameInput> &inputs, std::string &error) {
  if (!opt.host.empty()) {
    // Only the headers now: a picture that cannot be read or held fails the
    // run before any frame is processed.
    for (const std::string &path : opt.images) {
      FrameInput in;
      in.image = path;
      if (!nntool::Canvas::picture_size(path, in.size.width, in.size.height, error)) return false;
      if (!nntool::canvas_fits(in.size.width, in.size.height, error)) {
        error = path + ": " + error;
        return false;
      }
      inputs.push_back(std::move(in));
    }
    return true;
  }
  const unsigned frames = nnhost::count_detector_frames(opt.tensors, error);
  if (!error.empty()) return false;
  if (frames == 0) {
    error = opt.tensors + " holds no tensors (expected " + nnhost::detector_stream_file(opt.tensors, 0) +
            " and its five companions)";
    return false;
  }
  std::vector<nntool::FrameSize> stored;
  if (!nntool::stored_sizes(opt.tensors, frames, stored, error)) return false;
  std::shared_ptr<const nntool::Canvas> picture;
  nntool::FrameSize common;
  bool one_size = !opt.size.empty() && nntool::parse_size(opt.size, common);
  if (!opt.images.empty()) {
    const std::string &path = opt.images[0];
    if (drawing) {
      if (!load_picture(path, picture, error)) return false;
      common = {picture->width(), picture->height()};
    } else if (!nntool::Canvas::picture_size(path, common.width, common.height, error)) {
      return false;
    }
    one_size = true;
    for (size_t f = 0; f < stored.size(); ++f)
      if (stored[f] != common) {
        std::fprintf(stderr, "%s: warning: the tensors were made for %s%s, %s is %s: boxes are scaled to it\n",
                     kTool, nntool::size_text(stored[f]).c_str(),
                     f > 0 ? (" (frame " + std::to_string(f) + ")").c_str() : "", path.c_str(),
                     nntool::size_text(common).c_str());
        break;
      }
  }
  for (unsigned f = 0; f < frames; ++f) {
    FrameInput in;
    in.size = one_size ? common : stored.empty() ? nntool::FrameSize{} : stored[f];
    in.picture = picture;
    inputs.push_back(std::move(in));
  }
  return true;
}

// A frame without a picture is drawn on a plain canvas of its size, which
// must be one a drawing may have.
bool drawable(const std::vector<FrameInput> &inputs, std::string &error) {
  for (size_t f = 0; f < inputs.size(); ++f)
    if (!inputs[f].picture && inputs[f].image.empty() &&
        !nntool::canvas_fits(inputs[f].size.width, inputs[f].size.height, error)) {
      error = "--draw: frame " + std::to_string(f) + ": " + error + "; without --draw the boxes are reported in any size";
      return false;
    }
  return true;
}

std::unique_ptr<nnhost::DetectorBackend> make_backend(const Options &opt, std::string &error) {
  if (opt.host.empty()) return nnhost::make_detector_replay(opt.tensors);
  return nnhost::make_detector_backend(opt.host, error);
}

// A replay of a recorded run reports how the library's resize requests
// compare with the recording; any difference is exit status 3, after the
// outputs are written.
int replay_verdict(const nnhost::DetectorBackend &used) {
  const std::string report = used.report();
  if (!report.empty()) std::printf("%s\n", report.c_str());
  if (!used.mismatched()) return nntool::kExitOk;
  std::fprintf(stderr, "%s: error: what the library handed over differs from the recording (%s); outputs written\n",
               kTool, used.first_difference().c_str());
  return nntool::kExitMismatch;
}

int usage_error(const std::string &message) {
  std::fprintf(stderr, "%s: %s\nRun with --help for usage.\n", kTool, message.c_str());
  return nntool::kExitUsage;
}

int detect(const Options &opt) {
  std::string error;
  nntool::FrameSize size;
  if (!opt.size.empty() && !nntool::parse_size(opt.size, size))
    return usage_error("--size: \"" + opt.size + "\" is not WxH with whole numbers from 1 to " +
                       std::to_string(nntool::kMaxSide));
  if (opt.tensors.empty() == opt.host.empty() || (!opt.host.empty() && opt.images.empty()) ||
      (opt.host.empty() && opt.images.size() > 1) || (!opt.host.empty() && !opt.size.empty()))
    return usage_error("give either --tensors DIR [--image PNG] or --host onnx:MODEL --image A [B ...]");
  // --draw names a picture file with --tensors (its extension picks the
  // format) and a folder of PNGs with --host.
  nntool::ImageFormat draw_format = nntool::ImageFormat::kPng;
  if (opt.host.empty() && !opt.draw.empty() && !nntool::image_format_of(opt.draw, draw_format))
    return usage_error("--draw: \"" + opt.draw + "\" does not end in .png, .jpg or .jpeg");
  std::error_code ec;
  if (!opt.tensors.empty() && !opt.record.empty() && std::filesystem::equivalent(opt.tensors, opt.record, ec))
    return nntool::fail(kTool, "--record " + opt.record + " is the folder the tensors are read from");
  std::unique_ptr<nnhost::DetectorBackend> backend = make_backend(opt, error);
  if (!backend) return nntool::fail(kTool, error);
  std::vector<FrameInput> inputs;
  if (!frame_inputs(opt, !opt.draw.empty(), inputs, error)) return nntool::fail(kTool, error);
  if (!opt.draw.empty() && !drawable(inputs, error)) return nntool::fail(kTool, error);
  const unsigned frames = unsigned(inputs.size());

  nntool::MadeFolder made;
  nntool::OutputFile json_file;
  std::vector<std::unique_ptr<nntool::OutputFile>> pictures;
  if (!opt.json.empty() && !json_file.create(opt.json, error)) return nntool::fail(kTool, error);
  if (!opt.draw.empty()) {
    std::vector<std::string> paths;
    if (opt.host.empty()) {
      for (unsigned f = 0; f < frames; ++f) paths.push_back(frame_picture(opt.draw, f, frames));
    } else {
      if (!made.make(opt.draw, error)) return nntool::fail(kTool, error);
      paths = pictures_in_folder(opt.draw, inputs);
    }
    for (const std::string &path : paths) {
      pictures.push_back(std::make_unique<nntool::OutputFile>());
      if (!pictures.back()->create(path, error)) return nntool::fail(kTool, error);
    }
  }

  nnhost::ReferenceHost host;
  host.set_detector_backend(std::move(backend));
  // A recording holds every frame's size; meta.json names the first.
  nnhost::RecordInfo info;
  info.tool = kTool;
  info.image_width = inputs[0].size.width;
  info.image_height = inputs[0].size.height;
  if (!opt.record.empty() && !host.record_to(opt.record, info, error)) return nntool::fail(kTool, error);
  if (DB_PPVPD_init(host.lib(), 0, 0, 0, 0, 0, nnhost::kNetWidth, nnhost::kNetHeight) != 0)
    return nntool::fail(kTool, "the detector could not be set up: " + host.error());

  std::vector<FrameResult> results(frames);
  std::vector<_PPVD_RESULT> out(size_t(std::max(opt.max, kMostFound)));
  bool ok = true;
  for (unsigned f = 0; f < frames && ok; ++f) {
    const FrameInput &in = inputs[f];
    std::shared_ptr<const nntool::Canvas> picture = in.picture;
    if (!opt.host.empty() && !load_picture(in.image, picture, error)) {
      ok = false;
      break;
    }
    if (picture && (picture->width() != in.size.width || picture->height() != in.size.height)) {
      error = in.image + ": changed while the run read it";
      ok = false;
      break;
    }
    nnhost::Frame frame;
    frame.width = in.size.width;
    frame.height = in.size.height;
    frame.rgb = picture ? picture->pixels().data() : nullptr;  // a replay needs no pixels
    const int32_t frame_info[4] = {0, 0, frame.width, frame.height};
    const int n = DB_PPVPD_process(reinterpret_cast<nn_word>(&frame), frame_info, int(out.size()), out.data());
    if (n < 0) {
      error = "frame " + std::to_string(f) + " failed" + (host.error().empty() ? "" : ": " + host.error());
      ok = false;
      break;
    }
    results[f].found = n;
    results[f].boxes.assign(out.begin(), out.begin() + std::min(n, opt.max));
    print_table(f, in, results[f], opt.max);
    // Drawn now, while the pixels are at hand; committed with the rest at the end.
    if (!pictures.empty()) {
      nntool::Canvas cv = picture ? *picture : nntool::Canvas(in.size.width, in.size.height, kBackground);
      draw_boxes(cv, results[f]);
      if (!cv.write(pictures[f]->temp_path(), draw_format, error)) ok = false;
    }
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
    js << to_json(inputs, results).dump(2) << "\n";
    js.close();
    if (!js) return nntool::fail(kTool, "cannot write " + opt.json);
  }
  if (!opt.json.empty() && !json_file.commit(error)) return nntool::fail(kTool, error);
  for (auto &p : pictures)
    if (!p->commit(error)) return nntool::fail(kTool, error);
  made.keep();
  return replay_verdict(*host.detector_backend());
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  CLI::App app{"Runs the ppvpd detector post-processor through the reference host and reports the boxes of\n"
               "every frame. The frames are either the network output tensors in DIR (--tensors:\n"
               "frame_boxes<l>.npy [F][48][N] and frame_scores<l>.npy [F][4][N] for the levels l = 0, 1, 2 of a\n"
               "416 x 544 input, or the older frame_NNNNNN_*.npy, one file per frame; each frame's boxes are\n"
               "reported in its size from DIR/frame_size.npy, else the one size of DIR/meta.json) or pictures\n"
               "run through an ONNX model (--host onnx:MODEL.onnx --image A.png [B.jpg ...], one frame per\n"
               "picture; the model contract is docs/models.md, installed under /usr/share/doc/libtavimor-nn-dev/;\n"
               "the example models are installed under /usr/share/tavimor-nn/models/). A recording of a run\n"
               "(--record) replayed with --tensors is compared with the run: every frame's resize request must\n"
               "be the recorded one.\n\n"
               "Sizes are whole numbers from 1 to 2147483647 a side; boxes are reported in any of them, but a\n"
               "picture read (--image) or drawn (--draw) may have at most 268435456 (2^28) pixels. The library\n"
               "finds at most 2000 boxes a frame; a frame cut at --max says so in the table (\"cut at --max 2:\n"
               "2 kept of 4 found\").\n\n"
               "--json writes one object: {\"width\", \"height\" (the first frame's size), \"frames\": [{\"frame\",\n"
               "\"width\", \"height\" (the size its boxes are in), \"found\" (boxes found before the cut at --max),\n"
               "\"image\" (the picture file, with --host), \"boxes\": [{\"class_id\" (1, 2, 3 or 6), \"confidence\"\n"
               "(whole percent), \"left\", \"top\", \"right\", \"bottom\" (whole pixels)}, ...] best first}, ...]};\n"
               "ppvpd_encode reads it back. The layout in full is in the README's section \"ppvpd_detect --json\"\n"
               "(installed under /usr/share/doc/libtavimor-nn-dev/).\n\n"
               "Exit status: 0 done; 1 failed (nothing written); 2 usage error; 3 a replayed recording whose\n"
               "resize requests differ from this run's (the outputs are still written).",
               kTool};
  auto *tensors = app.add_option("--tensors", opt.tensors, "folder with the tensors of one or more frames")
                      ->check(CLI::ExistingDirectory);
  app.add_option("--host", opt.host, "run the pictures through a model: onnx:MODEL.onnx")->excludes(tensors);
  auto *image = app.add_option("--image", opt.images,
                               "pictures (PNG, JPEG, ...): with --tensors one, to report the boxes in and draw "
                               "them on; with --host one frame each");
  app.add_option("--size", opt.size,
                 "image size WxH to report every frame's boxes in (--tensors only; default: the size stored\n"
                 "with each frame, else 416x544)")
      ->excludes(image);
  app.add_option("--max", opt.max, "most boxes reported per frame (best first)")->check(CLI::Range(0, 100000))->capture_default_str();
  app.add_option("--json", opt.json, "write the boxes as JSON");
  app.add_option("--draw", opt.draw,
                 "draw the boxes: with --tensors into the picture OUT, PNG or JPEG by its extension (one per\n"
                 "frame: OUT_NNNNNN.<ext>); with --host into the folder OUT, one PNG per picture named after it");
  app.add_option("--record", opt.record, "write what the library hands the host, and the tensors, into DIR");
  int threads = -1;  // not given: the host's default
  app.add_option("--threads", threads,
                 "threads OpenCV runs an onnx: model on; 0 = every core (the default on a PC; one thread\n"
                 "on armhf)")
      ->check(CLI::Range(0, 1024));
  app.footer(nntool::kPartialFileNote);
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
#ifdef NN_HOST_ONNX
  if (threads >= 0) nnhost::nn_onnx_set_threads(threads);
#endif
  return detect(opt);
}
