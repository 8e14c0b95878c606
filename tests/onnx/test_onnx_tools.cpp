// SPDX-License-Identifier: BSD-3-Clause
// The ONNX back ends through the tools, with the real libraries: ns_denoise
// --host onnx:MODEL on both tensor paths, ppvpd_detect --host onnx:MODEL on
// PNG and JPEG pictures, recording and replay, and bad input.

#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "npy.h"
#include "recorder.h"
#include "tool_run.h"

namespace {

using nlohmann::json;
using tooltest::run_tool;

std::string model(const char *name) { return std::string(ONNX_MODELS_DIR) + "/" + name; }
std::string onnx(const char *name) { return "onnx:" + model(name); }

json load_json(const std::string &path) {
  std::ifstream in(path);
  return json::parse(in);
}

struct Path {
  const char *name;
  std::vector<std::string> flag;
  int input_bits, hidden_bits, cell_bits;  // the library's descriptors; 0 on the float path
};
const Path kPaths[] = {{"fixed16", {}, 14, 15, 5}, {"float", {"--float"}, 0, 0, 0}};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// What the model saw, as the recording holds it: q / 2^bits on the 16-bit path.
std::vector<float> handed(const nnhost::NpyArray &a, int bits) {
  if (a.type == nnhost::NpyType::kFloat32) return a.f32;
  std::vector<float> v;
  for (int16_t q : a.i16) v.push_back(std::ldexp(float(q), -bits));
  return v;
}

// ns_linear.onnx answers mask = 2 input + 0.25, h = 0.5 h0 + 0.0625 c0,
// c = 0.5 c0 + h0 (exact products): in every recorded block the answers are
// exactly that map of what the library handed over. Replaying the recording
// gives the run's output back bit for bit.
TEST(OnnxTools, SuppressorModelAnswersEveryBlockOnBothPaths) {
  const std::string dir = tooltest::fresh_dir("onnx_ns");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(3 * 16000, 2000.0, 5)));
  for (const Path &p : kPaths) {
    SCOPED_TRACE(p.name);
    const std::string rec = dir + "/rec_" + p.name;
    const auto r = run_tool(NS_DENOISE, with({dir + "/in.wav", dir + "/out.wav", "--host", onnx("ns_linear.onnx"),
                                              "--record", rec},
                                             p.flag));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("ns_denoise: 48 blocks"), std::string::npos) << r.out;
    // The recording holds one stream per tensor with a leading block axis.
    const char *const kStreams[] = {"input", "h0", "c0", "mask_logits", "h", "c"};
    nnhost::NpyStreamReader streams[6];
    std::string error;
    for (int s = 0; s < 6; ++s) {
      ASSERT_TRUE(streams[s].open(nnhost::ns_stream_file(rec, kStreams[s]), error)) << error;
      EXPECT_EQ(streams[s].count(), 48u) << kStreams[s];
    }
    for (unsigned b : {0u, 1u, 47u}) {
      SCOPED_TRACE("block " + std::to_string(b));
      nnhost::NpyArray in, h0, c0, mask, h, c;
      nnhost::NpyArray *const arrays[6] = {&in, &h0, &c0, &mask, &h, &c};
      for (int s = 0; s < 6; ++s) ASSERT_TRUE(streams[s].read(b, *arrays[s], error)) << error;
      const auto x = handed(in, p.input_bits), hh = handed(h0, p.hidden_bits), cc = handed(c0, p.cell_bits);
      ASSERT_EQ(mask.f32.size(), x.size());
      for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(mask.f32[i], 2.0f * x[i] + 0.25f) << "mask " << i;
      ASSERT_EQ(h.f32.size(), hh.size());
      for (size_t i = 0; i < hh.size(); ++i) {
        ASSERT_EQ(h.f32[i], 0.5f * hh[i] + 0.0625f * cc[i]) << "h " << i;
        ASSERT_EQ(c.f32[i], 0.5f * cc[i] + hh[i]) << "c " << i;
      }
    }
    const auto replay =
        run_tool(NS_DENOISE, with({dir + "/in.wav", dir + "/replayed.wav", "--host", "replay:" + rec}, p.flag));
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_NE(replay.out.find("matched the recording in 48 of 48"), std::string::npos) << replay.out;
    EXPECT_EQ(tooltest::read_wav(dir + "/replayed.wav"), tooltest::read_wav(dir + "/out.wav"));
  }
}

TEST(OnnxTools, SuppressorModelsThatDoNotFitFailTheRunAndLeaveNoOutput) {
  const std::string dir = tooltest::fresh_dir("onnx_ns_bad");
  tooltest::write_wav(dir + "/in.wav", std::vector<int16_t>(3000, 100));
  tooltest::write_text(dir + "/text.onnx", "not a model\n");
  struct Case {
    std::string host;
    const char *message;
  };
  const Case cases[] = {
      {"onnx:" + dir + "/missing.onnx", "missing.onnx: cannot open the model"},
      {"onnx:" + dir + "/text.onnx", "text.onnx: not an ONNX model"},
      {onnx("ns_wrong_name.onnx"), "the suppressor could not be set up: "},
      {onnx("ns_wrong_name.onnx"), "has no input \"input\" [1, 2, 257, 8]"},
      {onnx("ns_wrong_shape.onnx"), "model input \"h0\" is [2, 1, 96, 2], expected [2, 1, 192, 1]"},
      {onnx("ns_nan.onnx"), "block 0 failed: "},
      {onnx("ns_nan.onnx"), "model output \"mask\" holds 4112 of 4112 values that are not finite numbers"},
      {onnx("ns_bad_output.onnx"), "model output \"h\" is [384, 1], expected [2, 1, 192, 1]"},
  };
  for (const Path &p : kPaths) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.host);
      const auto r = run_tool(NS_DENOISE, with({dir + "/in.wav", dir + "/out.wav", "--host", c.host}, p.flag));
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"in.wav", "text.onnx"}));
    }
  }
}

// --- detector ------------------------------------------------------------------

// A 640 x 480 picture with some structure (what det_boxes.onnx answers does
// not depend on it), as PNG and as JPEG.
void write_pictures(const std::string &dir) {
  constexpr int kW = 640, kH = 480;
  std::vector<uint8_t> px(size_t(kW) * kH * 3);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint8_t *p = &px[(size_t(y) * kW + size_t(x)) * 3];
      p[0] = uint8_t(x * 255 / kW);
      p[1] = uint8_t(y * 255 / kH);
      p[2] = uint8_t((x / 40 + y / 40) % 2 * 200);
    }
  ASSERT_NE(stbi_write_png((dir + "/street.png").c_str(), kW, kH, 3, px.data(), kW * 3), 0);
  ASSERT_NE(stbi_write_jpg((dir + "/yard.jpg").c_str(), kW, kH, 3, px.data(), 90), 0);
}

// One-colour 640 x 480 PNG.
void write_plain(const std::string &path, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  for (int i = 0; i < 640 * 480; ++i) px.insert(px.end(), {r, g, b});
  ASSERT_NE(stbi_write_png(path.c_str(), 640, 480, 3, px.data(), 640 * 3), 0);
}

json encoded_boxes_best_first() {
  json boxes = load_json(model("det_boxes.json"))["boxes"];
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const json &a, const json &b) { return a["confidence"] > b["confidence"]; });
  return boxes;
}

// The model's outputs encode four boxes in a 640 x 480 picture: they come
// back from both pictures to the pixel, with class and confidence, and each
// picture is drawn into the folder under its own name.
TEST(OnnxTools, DetectorBoxesFromPngAndJpegAreTheEncodedOnes) {
  const std::string dir = tooltest::fresh_dir("onnx_det");
  write_pictures(dir);
  const auto r = run_tool(PPVPD_DETECT, {"--host", onnx("det_boxes.onnx"), "--image", dir + "/street.png",
                                         dir + "/yard.jpg", "--json", dir + "/out.json", "--draw", dir + "/drawn",
                                         "--record", dir + "/rec"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("street.png): 4 boxes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("yard.jpg): 4 boxes"), std::string::npos) << r.out;
  const json got = load_json(dir + "/out.json");
  ASSERT_EQ(got["frames"].size(), 2u);
  for (size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(got["frames"][f]["boxes"], encoded_boxes_best_first());
    EXPECT_EQ(got["frames"][f]["width"], 640);
    EXPECT_EQ(got["frames"][f]["height"], 480);
  }
  EXPECT_EQ(got["frames"][1]["image"], dir + "/yard.jpg");
  EXPECT_EQ(tooltest::list_dir(dir + "/drawn"), (std::vector<std::string>{"street.png", "yard.png"}));
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_info((dir + "/drawn/yard.png").c_str(), &w, &h, &n), 1);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);

  // The recording is one stream per tensor, the frames' sizes and the
  // first picture's size in meta.json, and replays without the model.
  EXPECT_EQ(tooltest::list_dir(dir + "/rec"),
            (std::vector<std::string>{"frame_boxes0.npy", "frame_boxes1.npy", "frame_boxes2.npy", "frame_resize.npy",
                                      "frame_scores0.npy", "frame_scores1.npy", "frame_scores2.npy", "frame_size.npy",
                                      "meta.json"}));
  const json meta = load_json(dir + "/rec/meta.json");
  EXPECT_EQ(meta["frames"], 2);
  EXPECT_EQ(meta["image"], json::array({640, 480}));
  const auto replay = run_tool(PPVPD_DETECT, {"--tensors", dir + "/rec", "--image", dir + "/street.png", "--json",
                                              dir + "/replayed.json"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const json again = load_json(dir + "/replayed.json");
  ASSERT_EQ(again["frames"].size(), 2u);
  EXPECT_EQ(again["frames"][1]["boxes"], encoded_boxes_best_first());
}

// det_gated.onnx raises every class logit by 8 (blue - 30) * 0.125 once its
// metadata's order, mean and scale are applied: blue 30 gives the encoded
// boxes, blue 62 raises them to certainty, blue 0 sinks them all.
TEST(OnnxTools, DetectorPicturesAreNormalisedPerTheModelsMetadata) {
  const std::string dir = tooltest::fresh_dir("onnx_det_gated");
  write_plain(dir + "/as_encoded.png", 10, 200, 30);
  write_plain(dir + "/sure.png", 0, 0, 62);
  write_plain(dir + "/none.png", 255, 255, 0);
  const auto r = run_tool(PPVPD_DETECT, {"--host", onnx("det_gated.onnx"), "--image", dir + "/as_encoded.png",
                                         dir + "/sure.png", dir + "/none.png", "--json", dir + "/out.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json got = load_json(dir + "/out.json");
  ASSERT_EQ(got["frames"].size(), 3u);
  EXPECT_EQ(got["frames"][0]["boxes"], encoded_boxes_best_first());
  json sure = encoded_boxes_best_first();
  for (json &b : sure) b["confidence"] = 100;
  EXPECT_EQ(got["frames"][1]["boxes"], sure);
  EXPECT_EQ(got["frames"][2]["boxes"], json::array());
}

// A recording replayed with --tensors is compared with the run: each
// frame's resize request (source words 0, 0, width, height; target 0, 0, 416,
// 544; zeros when the frame is already of the network's size) must be the
// recorded one. A different one is status 3 naming the frame and the word,
// with the boxes still reported and written.
TEST(OnnxTools, DetectorReplayComparesEveryFramesResizeRequest) {
  const std::string dir = tooltest::fresh_dir("onnx_det_replay");
  write_pictures(dir);
  std::vector<uint8_t> grey(416 * 544 * 3, 90);
  ASSERT_NE(stbi_write_png((dir + "/net.png").c_str(), 416, 544, 3, grey.data(), 416 * 3), 0);
  // Both frames 640 x 480; and one of 640 x 480, then one not resized.
  for (const auto &[rec, second] : {std::pair<const char *, const char *>{"/same", "/yard.jpg"}, {"/mixed", "/net.png"}})
    ASSERT_EQ(run_tool(PPVPD_DETECT, {"--host", onnx("det_boxes.onnx"), "--image", dir + "/street.png",
                                      dir + second, "--record", dir + rec})
                  .status,
              0);
  struct Case {
    const char *recording;
    std::vector<std::string> size;  // how the replay gives the frames' size
    int status;
    const char *report;
  };
  const Case cases[] = {
      {"/same", {}, 0, "matched the recording in 2 of 2"},   // the recorded sizes
      {"/mixed", {}, 0, "matched the recording in 2 of 2"},  // 640 x 480, then 416 x 544
      {"/same", {"--image", dir + "/street.png"}, 0, "matched the recording in 2 of 2"},
      {"/same", {"--size", "640x480"}, 0, "matched the recording in 2 of 2"},
      {"/same", {"--size", "320x240"}, 3,
       "matched the recording in 0 of 2; first difference: resize source word 2 of frame 0: recorded 640, handed "
       "over 320; largest difference 320 (resize source word 2 of frame 0)"},
      {"/same", {"--size", "640x481"}, 3, "first difference: resize source word 3 of frame 0: recorded 480, handed over 481"},
      {"/same", {"--size", "416x544"}, 3,
       "first difference: resize source word 2 of frame 0: recorded 640, handed over 0; largest difference 640"},
      {"/mixed", {"--size", "640x480"}, 3,
       "matched the recording in 1 of 2; first difference: resize source word 2 of frame 1: recorded 0, handed over "
       "640; largest difference 640 (resize source word 2 of frame 1)"},
  };
  for (const Case &c : cases) {
    const std::string args = c.size.empty() ? "" : c.size[0] + " " + c.size[1];
    SCOPED_TRACE(std::string(c.recording) + " " + args);
    std::remove((dir + "/out.json").c_str());
    const auto r = run_tool(PPVPD_DETECT, with({"--tensors", dir + c.recording, "--json", dir + "/out.json"}, c.size));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find("replay: 2 frames answered; what the library handed over"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frame 1: 4 boxes"), std::string::npos) << r.out;
    EXPECT_EQ(load_json(dir + "/out.json")["frames"].size(), 2u);
    if (c.status == 3) {
      EXPECT_NE(r.err.find("differs from the recording (resize source word"), std::string::npos) << r.err;
    }
  }
}

// A run over many pictures stopped while it works removes every drawing in
// progress, past the first few dozen too, and the --draw folder it made.
TEST(OnnxTools, DetectorRunStoppedBySignalLeavesNothing) {
  const std::string dir = tooltest::fresh_dir("onnx_det_signal");
  write_pictures(dir);
  constexpr int kPictures = 400;  // each drawn to its own temporary file from the start
  std::vector<std::string> args = {"--host", onnx("det_boxes.onnx"), "--draw", dir + "/drawn", "--image"};
  for (int i = 0; i < kPictures; ++i) args.push_back(dir + "/street.png");
  const auto drawings = [&] {  // temporary files in the --draw folder, once the tool has made it
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it(dir + "/drawn", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  const pid_t pid = tooltest::start_tool(PPVPD_DETECT, args, SIGTERM);
  ASSERT_GE(pid, 0);
  ASSERT_TRUE(tooltest::wait_until_running(pid, [&] { return drawings() == size_t(kPictures); }))
      << "the tool ended (or took 60 s) before it could be stopped";
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"street.png", "yard.jpg"}));
}

TEST(OnnxTools, DetectorRunsThatCannotWorkFailAndLeaveNoOutput) {
  const std::string dir = tooltest::fresh_dir("onnx_det_bad");
  write_pictures(dir);
  tooltest::write_text(dir + "/broken.png", "not a picture\n");
  {  // a picture whose header reads but whose pixels are cut off: found only when its frame comes
    std::ifstream in(dir + "/street.png", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tooltest::write_text(dir + "/cut.png", bytes.substr(0, bytes.size() / 2));
  }
  struct Case {
    std::string host, image;
    const char *message;
  };
  const Case cases[] = {
      {"onnx:" + dir + "/missing.onnx", dir + "/street.png", "missing.onnx: cannot open the model"},
      {onnx("ns_linear.onnx"), dir + "/street.png", "the model has no input \"image\" [1, 3, 544, 416]"},
      {onnx("det_bad_metadata.onnx"), dir + "/street.png", "metadata channel_order = \"GBR\""},
      {onnx("det_wrong_output.onnx"), dir + "/street.png",
       "frame 0 failed: " ONNX_MODELS_DIR "/det_wrong_output.onnx: model output \"scores16\" is [1, 3, 34, 26]"},
      {onnx("det_boxes.onnx"), dir + "/broken.png", "broken.png: cannot read image"},
      {onnx("det_boxes.onnx"), dir + "/cut.png", "cut.png: cannot read image"},
      {"gpu:" + model("det_boxes.onnx"), dir + "/street.png", "unknown host"},
      {"onnx:no_such_model", dir + "/street.png", "no model \"no_such_model\" (looked for " SOURCE_MODELS_DIR
                                                  "/no_such_model.onnx, "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host + " " + c.image);
    const auto r = run_tool(PPVPD_DETECT, {"--host", c.host, "--image", dir + "/yard.jpg", c.image, "--json",
                                           dir + "/out.json", "--draw", dir + "/drawn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"broken.png", "cut.png", "street.png", "yard.jpg"}));
  }
  // --host needs pictures; --tensors and --host exclude each other.
  EXPECT_EQ(run_tool(PPVPD_DETECT, {"--host", onnx("det_boxes.onnx")}).status, 2);
  EXPECT_EQ(run_tool(PPVPD_DETECT, {"--host", onnx("det_boxes.onnx"), "--tensors", dir, "--image",
                                    dir + "/street.png"})
                .status,
            2);
}

// Run from the build tree, the tools take a bare name for the example
// networks in the checkout's models/ (the installed folder in a package
// install: packaging/check_debs.sh).
TEST(OnnxTools, ToolsRunTheExampleNetworksByBareName) {
  const std::string dir = tooltest::fresh_dir("onnx_bare_names");
  write_pictures(dir);
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(16000, 2000.0, 3)));
  const auto ns = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--host", "onnx:ns_example"});
  EXPECT_EQ(ns.status, 0) << ns.out << ns.err;
  EXPECT_TRUE(tooltest::exists(dir + "/out.wav"));
  const auto det = run_tool(PPVPD_DETECT, {"--host", "onnx:det_example", "--image", dir + "/street.png", "--json",
                                           dir + "/out.json"});
  EXPECT_EQ(det.status, 0) << det.out << det.err;
  EXPECT_TRUE(tooltest::exists(dir + "/out.json"));
}

}  // namespace
