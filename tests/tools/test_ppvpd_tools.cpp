// SPDX-License-Identifier: BSD-3-Clause
// ppvpd_encode and ppvpd_detect end to end: boxes encoded into tensors come
// back out of the real detector library, through the reference host.

#include <gtest/gtest.h>
#include <stb_image.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "npy.h"
#include "recorder.h"
#include "reference_host.h"
#include "tavimor_nn_version.h"
#include "tool_run.h"

namespace {

using nlohmann::json;
using tooltest::run_tool;

// Two frames in a 1920 x 1080 image; boxes of every class, sizes from 40 px
// to a third of the image, none overlapping.
const char *kBoxes = R"({"width": 1920, "height": 1080, "frames": [
  {"boxes": [
    {"class_id": 1, "left": 100, "top": 200, "right": 400, "bottom": 700, "confidence": 92},
    {"class_id": 2, "left": 900, "top": 100, "right": 1300, "bottom": 400, "confidence": 75},
    {"class_id": 6, "left": 1500, "top": 600, "right": 1600, "bottom": 1000, "confidence": 55},
    {"class_id": 3, "left": 600, "top": 800, "right": 640, "bottom": 840, "confidence": 40}]},
  {"boxes": [
    {"class_id": 3, "left": 0, "top": 0, "right": 700, "bottom": 500, "confidence": 100},
    {"class_id": 1, "left": 1000, "top": 500, "right": 1919, "bottom": 1080, "confidence": 31}]}]})";

json load_json(const std::string &path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The boxes of one frame, best first, as the detector reports them.
json sorted_by_confidence(json boxes) {
  std::stable_sort(boxes.begin(), boxes.end(),
                   [](const json &a, const json &b) { return a["confidence"] > b["confidence"]; });
  return boxes;
}

std::string encode(const std::string &dir, const std::string &boxes) {
  tooltest::write_text(dir + "/boxes.json", boxes);
  const auto r = run_tool(PPVPD_ENCODE, {dir + "/boxes.json", "--out", dir + "/tensors"});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir + "/tensors";
}

TEST(PpvpdTools, EncodedBoxesComeBackFromTheDetector) {
  const std::string dir = tooltest::fresh_dir("ppvpd_round");
  const std::string tensors = encode(dir, kBoxes);
  const auto r = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "1920x1080", "--json", dir + "/out.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frame 0: 4 boxes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frame 1: 2 boxes"), std::string::npos) << r.out;

  const json want = json::parse(kBoxes), got = load_json(dir + "/out.json");
  EXPECT_EQ(got["width"], 1920);
  EXPECT_EQ(got["height"], 1080);
  ASSERT_EQ(got["frames"].size(), 2u);
  for (size_t f = 0; f < 2; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    EXPECT_EQ(got["frames"][f]["frame"], f);
    // Same edges to the pixel, same classes and confidences, best first.
    EXPECT_EQ(got["frames"][f]["boxes"], sorted_by_confidence(want["frames"][f]["boxes"]));
  }

  // The detector's JSON is itself valid encoder input.
  const std::string again = dir + "/again";
  const auto re = run_tool(PPVPD_ENCODE, {dir + "/out.json", "--out", again});
  ASSERT_EQ(re.status, 0) << re.err;
  const auto rd = run_tool(PPVPD_DETECT, {"--tensors", again, "--size", "1920x1080", "--json", dir + "/again.json"});
  ASSERT_EQ(rd.status, 0) << rd.err;
  EXPECT_EQ(load_json(dir + "/again.json"), got);
}

// A frame cut at --max says so, with the count kept and the count found;
// one that is not cut says nothing more.
TEST(PpvpdTools, MaxLimitsTheReportedBoxesToTheBestAndSaysSo) {
  const std::string dir = tooltest::fresh_dir("ppvpd_max");
  const std::string tensors = encode(dir, kBoxes);
  const auto r = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "1920x1080", "--max", "2", "--json",
                                         dir + "/out.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frame 0: 2 boxes (cut at --max 2: 2 kept of 4 found)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("frame 1: 2 boxes\n"), std::string::npos) << r.out;
  const json got = load_json(dir + "/out.json");
  ASSERT_EQ(got["frames"][0]["boxes"].size(), 2u);
  EXPECT_EQ(got["frames"][0]["boxes"][0]["confidence"], 92);
  EXPECT_EQ(got["frames"][0]["boxes"][1]["confidence"], 75);
  EXPECT_EQ(got["frames"][0]["found"], 4);
  EXPECT_EQ(got["frames"][1]["found"], 2);
  const auto none = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--max", "0"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("frame 1: 0 boxes (cut at --max 0: 0 kept of 2 found)\n"), std::string::npos) << none.out;
}

// --draw: a valid PNG per frame of the reporting size, with each box's
// outline in its class colour where the box is.
TEST(PpvpdTools, DrawWritesAPngOfTheImageSizeWithTheBoxes) {
  const std::string dir = tooltest::fresh_dir("ppvpd_draw");
  const std::string tensors = encode(dir, kBoxes);
  const auto r = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "1920x1080", "--draw", dir + "/d.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"boxes.json", "d_000000.png", "d_000001.png", "tensors"}));
  int w = 0, h = 0, n = 0;
  unsigned char *px = stbi_load((dir + "/d_000000.png").c_str(), &w, &h, &n, 3);
  ASSERT_NE(px, nullptr) << stbi_failure_reason();
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  auto at = [&](int x, int y) {
    const unsigned char *p = px + (size_t(y) * size_t(w) + size_t(x)) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ(at(101, 450), (std::vector<int>{230, 60, 60}));   // class 1, left edge
  EXPECT_EQ(at(1100, 398), (std::vector<int>{60, 200, 80}));  // class 2, bottom edge
  EXPECT_EQ(at(250, 450), (std::vector<int>{40, 40, 40}));    // inside: background
  stbi_image_free(px);

  // On a given picture the picture sets the size.
  tooltest::write_text(dir + "/one.json",
                       R"({"width": 320, "height": 240, "boxes": [{"class_id": 2, "left": 10, "top": 20, "right": 200, "bottom": 220}]})");
  ASSERT_EQ(run_tool(PPVPD_ENCODE, {dir + "/one.json", "--out", dir + "/one"}).status, 0);
  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", dir + "/one", "--image", dir + "/d_000000.png", "--draw",
                                    dir + "/on_image.png"})
                .status,
            0);
  ASSERT_EQ(stbi_info((dir + "/on_image.png").c_str(), &w, &h, &n), 1);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
}

// The host sees the library's resize decision: a 1920 x 1080 frame is
// resized (the rectangles are recorded), a 416 x 544 one is not (zeros). The
// recording is a tensor folder ppvpd_detect reads again, size included.
TEST(PpvpdTools, RecordShowsTheResizeDecision) {
  const std::string dir = tooltest::fresh_dir("ppvpd_record");
  const std::string tensors = encode(dir, kBoxes);
  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "1920x1080", "--record", dir + "/big"}).status, 0);
  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "416x544", "--record", dir + "/net"}).status, 0);
  nnhost::NpyStreamReader big, net;
  std::string error;
  ASSERT_TRUE(big.open(dir + "/big/frame_resize.npy", error)) << error;
  ASSERT_TRUE(net.open(dir + "/net/frame_resize.npy", error)) << error;
  ASSERT_EQ(big.count(), 2u);
  ASSERT_EQ(net.count(), 2u);
  nnhost::NpyArray rects;
  ASSERT_TRUE(big.read(1, rects, error)) << error;
  EXPECT_EQ(rects.type, nnhost::NpyType::kInt32);
  EXPECT_NE(rects.i32, std::vector<int32_t>(8, 0));
  ASSERT_TRUE(net.read(1, rects, error)) << error;
  EXPECT_EQ(rects.i32, std::vector<int32_t>(8, 0));
  // The recorded tensors are what the library was given.
  nnhost::NpyStreamReader recorded, encoded;
  ASSERT_TRUE(recorded.open(dir + "/net/frame_boxes2.npy", error)) << error;
  ASSERT_TRUE(encoded.open(tensors + "/frame_boxes2.npy", error)) << error;
  nnhost::NpyArray a, b;
  ASSERT_TRUE(recorded.read(1, a, error) && encoded.read(1, b, error)) << error;
  EXPECT_EQ(a.shape, (std::vector<size_t>{48, 221}));
  EXPECT_EQ(a.f32, b.f32);
  EXPECT_EQ(load_json(dir + "/big/meta.json"),
            json::parse(R"({"tool": "ppvpd_detect", "version": ")" TAVIMOR_NN_VERSION_STRING
                        R"(", "kind": "detector", "frames": 2, "image": [1920, 1080]})"));
  const auto again = run_tool(PPVPD_DETECT, {"--tensors", dir + "/big", "--json", dir + "/again.json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(load_json(dir + "/again.json")["width"], 1920);
}

// frame_resize.npy rewritten with the given items, each eight words.
void write_resize_stream(const std::string &path, nnhost::NpyType type, const std::vector<std::vector<int32_t>> &items) {
  nnhost::NpyStreamWriter w;
  std::string error;
  ASSERT_TRUE(w.open(path, type, {2, 4}, error)) << error;
  for (const std::vector<int32_t> &words : items) {
    const std::vector<float> as_float(words.begin(), words.end());
    const void *item = type == nnhost::NpyType::kInt32 ? static_cast<const void *>(words.data()) : as_float.data();
    ASSERT_TRUE(w.append(item, error)) << error;
  }
  ASSERT_TRUE(w.close(error)) << error;
}

// Replaying a recording of a run checks each frame's resize request against
// frame_resize.npy, and the frame count as the suppressor's replay does: a
// recording with more frames than the run is a difference (status 3, outputs
// written), one with fewer fails the run (no request to compare with), and a
// stream of the wrong kind is refused. Without the stream (encoded tensors)
// nothing is compared.
TEST(PpvpdTools, ReplayComparesTheResizeRequestsAndTheFrameCount) {
  const std::string dir = tooltest::fresh_dir("ppvpd_replay");
  const std::string tensors = encode(dir, kBoxes), rec = dir + "/rec";
  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "1920x1080", "--record", rec}).status, 0);
  const std::vector<int32_t> big = {0, 0, 1920, 1080, 0, 0, 416, 544};
  struct Case {
    const char *name;
    std::vector<std::vector<int32_t>> items;  // frame_resize.npy; none: as recorded
    nnhost::NpyType type;
    std::string size;
    int status;
    const char *message;  // in the report (status 0, 3) or the error (1)
  };
  const Case cases[] = {
      {"as recorded", {}, nnhost::NpyType::kInt32, "1920x1080", 0, "matched the recording in 2 of 2"},
      {"other size", {}, nnhost::NpyType::kInt32, "1920x1081", 3,
       "first difference: resize source word 3 of frame 0: recorded 1080, handed over 1081"},
      {"other target", {big, {0, 0, 1920, 1080, 0, 0, 416, 540}}, nnhost::NpyType::kInt32, "1920x1080", 3,
       "matched the recording in 1 of 2; first difference: resize target word 3 of frame 1: recorded 540, handed "
       "over 544; largest difference 4 (resize target word 3 of frame 1)"},
      {"more frames", {big, big, big}, nnhost::NpyType::kInt32, "1920x1080", 3,
       "matched the recording in 2 of 2; the recording holds 3 frames, the library handed over 2"},
      {"fewer frames", {big}, nnhost::NpyType::kInt32, "1920x1080", 1, "frame_resize.npy holds 1 frames, no frame 1"},
      {"float", {big, big}, nnhost::NpyType::kFloat32, "1920x1080", 1,
       "frame_resize.npy: wrong frame shape: expected (2, 4) int32 (8 values), found (2, 4) (8 values, not int32)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir + "/" + c.name;
    std::filesystem::copy(rec, copy);
    if (!c.items.empty()) write_resize_stream(nnhost::resize_stream_file(copy), c.type, c.items);
    const auto r = run_tool(PPVPD_DETECT, {"--tensors", copy, "--size", c.size, "--json", copy + "/out.json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 1 ? r.err : r.out).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(tooltest::exists(copy + "/out.json"), c.status != 1);
  }
  std::filesystem::remove(nnhost::resize_stream_file(rec));
  const auto encoded = run_tool(PPVPD_DETECT, {"--tensors", rec, "--size", "640x480"});
  EXPECT_EQ(encoded.status, 0) << encoded.err;
  EXPECT_EQ(encoded.out.find("replay:"), std::string::npos) << encoded.out;
}

// The encoder's streams split into the older one file per frame and tensor.
void split_into_frame_files(const std::string &tensors, const std::string &old) {
  std::filesystem::create_directories(old);
  for (int e = 0; e < 6; ++e) {
    nnhost::NpyStreamReader s;
    std::string error;
    ASSERT_TRUE(s.open(nnhost::detector_stream_file(tensors, e), error)) << error;
    for (unsigned f = 0; f < s.count(); ++f) {
      nnhost::NpyArray a;
      ASSERT_TRUE(s.read(f, a, error)) << error;
      ASSERT_TRUE(nnhost::write_npy(nnhost::detector_file(old, f, e), a.type, a.shape, a.f32.data(), error)) << error;
    }
  }
}

// Both layouts are read; either way a tensor of the wrong size is refused
// with both shapes, before anything is written.
TEST(PpvpdTools, TensorsOfTheWrongSizeAreRejectedWithBothShapes) {
  const std::string dir = tooltest::fresh_dir("ppvpd_shape");
  const std::string tensors = encode(dir, kBoxes), old = dir + "/old";
  split_into_frame_files(tensors, old);
  const auto fine = run_tool(PPVPD_DETECT, {"--tensors", old, "--size", "1920x1080", "--json", dir + "/old.json"});
  ASSERT_EQ(fine.status, 0) << fine.err;
  EXPECT_NE(fine.out.find("frame 1: 2 boxes"), std::string::npos) << fine.out;
  std::filesystem::remove(dir + "/old.json");

  const std::vector<float> small(4 * 800, 0.0f);
  std::string error;
  ASSERT_TRUE(nnhost::write_npy(old + "/frame_000001_scores1.npy", nnhost::NpyType::kFloat32, {4, 800},
                                small.data(), error));
  nnhost::NpyStreamWriter w;
  ASSERT_TRUE(w.open(tensors + "/frame_scores1.npy", nnhost::NpyType::kFloat32, {4, 800}, error)) << error;
  ASSERT_TRUE(w.append(small.data(), error) && w.append(small.data(), error) && w.close(error)) << error;
  const std::pair<std::string, std::string> cases[] = {
      {old, "frame_000001_scores1.npy: wrong shape: expected (4, 884) (3536 values), found (4, 800) (3200 values) "
            "for a 416 x 544 network input"},
      {tensors, "frame_scores1.npy: wrong frame shape: expected (4, 884) float32 (3536 values), found (4, 800) "
                "(3200 values) for a 416 x 544 network input"}};
  for (const auto &[folder, message] : cases) {
    const auto r = run_tool(PPVPD_DETECT, {"--tensors", folder, "--json", dir + "/out.json", "--draw", dir + "/d.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"boxes.json", "old", "tensors"}));
  }
}

// Every kind of bad box file: exit 1 (never an abort), a message naming the
// key and the type wanted, and no folder.
TEST(PpvpdTools, EncoderNamesTheKeyAndTheTypeOfEveryJsonError) {
  const std::string dir = tooltest::fresh_dir("ppvpd_bad");
  struct Case {
    const char *boxes;
    const char *message;
  };
  const Case cases[] = {
      {R"({"width": "640", "height": 480, "boxes": []})", R"("width" must be a positive integer up to 2147483647, found a string)"},
      {R"({"width": 640.5, "boxes": []})", R"("width" must be a positive integer up to 2147483647, found 640.5)"},
      {R"({"height": -3, "boxes": []})", R"("height" must be a positive integer up to 2147483647, found -3)"},
      {R"({"boxes": {}})", R"("boxes" must be an array, found an object)"},
      {R"({"frames": 3})", R"("frames" must be an array, found 3)"},
      {R"({"frames": [{"box": []}]})", R"(frame 0: missing "boxes" (expected an array))"},
      {R"({"frames": [{"boxes": []}, []]})", R"(frame 1: expected an object with "boxes", found an array)"},
      {R"({"boxes": [5]})", "box 0: expected an object, found 5"},
      {R"({"boxes": [{"class_id": 1, "left": 1, "top": 1}]})", R"(box 0: missing "right" (expected a number))"},
      {R"({"boxes": [{"left": 1, "top": 1, "right": 5, "bottom": 5}]})",
       R"(box 0: missing "class_id" (expected an integer))"},
      {R"({"boxes": [{"class_id": "1", "left": 1, "top": 1, "right": 5, "bottom": 5}]})",
       R"(box 0: "class_id" must be an integer, found a string)"},
      {R"({"boxes": [{"class_id": 1.5, "left": 1, "top": 1, "right": 5, "bottom": 5}]})",
       R"("class_id" must be an integer, found 1.5)"},
      {R"({"boxes": [{"class_id": 1, "left": null, "top": 1, "right": 5, "bottom": 5}]})",
       R"(box 0: "left" must be a number, found null)"},
      {R"({"boxes": [{"class_id": 1, "left": 1, "top": 1, "right": 5, "bottom": 5, "confidence": "high"}]})",
       R"("confidence" must be a number, found a string)"},
      {R"({"boxes": [{"class_id": 1, "left": 1, "top": 1, "right": 50, "bottom": 50, "confidence": 101}]})",
       "confidence 101 (accepted: 0 to 100 percent)"},
      {R"({"boxes": [{"class_id": 1, "left": 1, "top": 1, "right": 50, "bottom": 50, "confidence": -1}]})",
       "confidence -1 (accepted: 0 to 100 percent)"},
      {R"({"boxes": [{"class_id": 4, "left": 1, "top": 1, "right": 50, "bottom": 50}]})",
       "class id 4 (accepted: 1, 2, 3, 6)"},
      {R"({"boxes": [{"class_id": 1, "left": 60, "top": 1, "right": 50, "bottom": 50}]})", "needs left < right"},
      {R"({"boxes": [{"class_id": 1, "left": 1, "top": 1, "right": 50.5, "bottom": 544.5}]})",
       "box 0 (1, 1)-(50.5, 544.5): needs left < right, top < bottom, inside the 416 x 544 image"},
      {R"([1])", R"(expected an object with "boxes" or "frames", found an array)"},
      {R"({})", R"(expected "boxes" or "frames")"},
      {R"([1, 2)", "not valid JSON"},
      // Sizes are taken as they stand, never cut to 32 bits.
      {R"({"width": 4294967297, "boxes": []})", R"("width" must be a positive integer up to 2147483647, found 4294967297)"},
      {R"({"height": 2147483648, "boxes": []})", R"("height" must be a positive integer up to 2147483647, found 2147483648)"},
      {R"({"frames": [{"width": 0, "boxes": []}]})", R"(frame 0: "width" must be a positive integer up to 2147483647, found 0)"},
      // One document, and nothing after it.
      {R"({"boxes": []} {"boxes": []})", "not valid JSON"},
      {R"({"boxes": []}])", "not valid JSON"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.boxes);
    tooltest::write_text(dir + "/b.json", c.boxes);
    const auto r = run_tool(PPVPD_ENCODE, {dir + "/b.json", "--out", dir + "/t"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(tooltest::exists(dir + "/t"));
  }
}

TEST(PpvpdTools, BadDetectorArgumentsAreRefused) {
  const std::string dir = tooltest::fresh_dir("ppvpd_bad_args");
  EXPECT_EQ(run_tool(PPVPD_DETECT, {"--tensors", dir, "--size", "12by7"}).status, 2);
  const auto none = run_tool(PPVPD_DETECT, {"--tensors", dir});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("holds no tensors"), std::string::npos) << none.err;
  const std::string tensors = encode(dir, kBoxes);
  const auto gif = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--draw", dir + "/d.gif"});
  EXPECT_EQ(gif.status, 2);
  EXPECT_NE(gif.err.find("does not end in .png, .jpg or .jpeg"), std::string::npos) << gif.err;
  EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"boxes.json", "tensors"}));
  EXPECT_EQ(run_tool(PPVPD_DETECT, {"--help"}).status, 0);
  EXPECT_EQ(run_tool(PPVPD_ENCODE, {}).status, 2);
}

// Numbers are taken as numbers: fractional edges come back truncated as the
// detector truncates any position, fractional confidences likewise; 30 % is
// still reported (a whole percent is aimed at the middle of its step), 29.9 %
// and 0.8 (which reads as 0.8 %, with a warning) are not. The size stored
// with the tensors is the reporting size unless --size says otherwise.
TEST(PpvpdTools, NumbersAreTakenAsNumbersAndTheSizeTravelsWithTheTensors) {
  const std::string dir = tooltest::fresh_dir("ppvpd_numbers");
  const std::string tensors = dir + "/tensors";
  tooltest::write_text(dir + "/boxes.json", R"({"width": 1920, "height": 1080, "boxes": [
    {"class_id": 1, "left": 100.7, "top": 200.2, "right": 400.9, "bottom": 700.5, "confidence": 92.5},
    {"class_id": 2, "left": 900, "top": 100, "right": 1300, "bottom": 400, "confidence": 30},
    {"class_id": 3, "left": 1500, "top": 600, "right": 1600, "bottom": 1000, "confidence": 0.8},
    {"class_id": 6, "left": 600, "top": 800, "right": 700, "bottom": 900, "confidence": 29.9}]})");
  const auto enc = run_tool(PPVPD_ENCODE, {dir + "/boxes.json", "--out", tensors});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_NE(enc.err.find("box 2: confidence 0.8 reads as 0.8 % (confidence is in percent, 0 to 100)"),
            std::string::npos) << enc.err;
  EXPECT_NE(enc.err.find("box 2: confidence 0.8 % is not above the detector's 30 % threshold"), std::string::npos);
  EXPECT_NE(enc.err.find("box 3: confidence 29.9 % is not above"), std::string::npos) << enc.err;
  EXPECT_EQ(enc.err.find("box 1:"), std::string::npos) << enc.err;
  EXPECT_EQ(load_json(tensors + "/meta.json"),
            json::parse(R"({"tool": "ppvpd_encode", "version": ")" TAVIMOR_NN_VERSION_STRING
                        R"(", "kind": "detector", "frames": 1, "image": [1920, 1080]})"));

  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--json", dir + "/out.json"}).status, 0);
  const json got = load_json(dir + "/out.json");
  EXPECT_EQ(got["width"], 1920);
  EXPECT_EQ(got["height"], 1080);
  EXPECT_EQ(got["frames"][0]["boxes"], json::parse(R"([
    {"class_id": 1, "confidence": 92, "left": 100, "top": 200, "right": 400, "bottom": 700},
    {"class_id": 2, "confidence": 30, "left": 900, "top": 100, "right": 1300, "bottom": 400}])"));

  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--size", "960x540", "--json", dir + "/half.json"}).status,
            0);
  const json half = load_json(dir + "/half.json");
  EXPECT_EQ(half["width"], 960);
  EXPECT_EQ(half["frames"][0]["boxes"][1]["right"], 650);
}

// A folder that holds files is refused; --force removes the tool's own
// frame files (either layout) and meta.json first, and nothing else.
TEST(PpvpdTools, EncoderRefusesAFolderInUseUnlessForced) {
  const std::string dir = tooltest::fresh_dir("ppvpd_force");
  const std::string tensors = encode(dir, kBoxes);  // two frames
  tooltest::write_text(tensors + "/notes.txt", "kept");
  tooltest::write_text(tensors + "/frame_000007_boxes0.npy", "older layout");
  tooltest::write_text(dir + "/one.json", R"({"boxes": [{"class_id": 2, "left": 10, "top": 20, "right": 200, "bottom": 220}]})");
  const auto refused = run_tool(PPVPD_ENCODE, {dir + "/one.json", "--out", tensors});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not empty (10 entries); --force replaces"), std::string::npos) << refused.err;
  const auto forced = run_tool(PPVPD_ENCODE, {dir + "/one.json", "--out", tensors, "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(tooltest::list_dir(tensors),
            (std::vector<std::string>{"frame_boxes0.npy", "frame_boxes1.npy", "frame_boxes2.npy", "frame_scores0.npy",
                                      "frame_scores1.npy", "frame_scores2.npy", "frame_size.npy", "meta.json",
                                      "notes.txt"}));
  const auto r = run_tool(PPVPD_DETECT, {"--tensors", tensors});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("frame 0: 1 box"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("frame 1"), std::string::npos) << r.out;
}

// Output files get 0666 less the umask, as files the tool created directly.
TEST(PpvpdTools, OutputsGetTheUsualPermissions) {
  const std::string dir = tooltest::fresh_dir("ppvpd_mode");
  const mode_t old = umask(027);
  const std::string tensors = encode(dir, kBoxes);
  const auto r = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--json", dir + "/o.json", "--draw", dir + "/d.png"});
  umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string f : {"/o.json", "/d_000000.png", "/tensors/meta.json", "/tensors/frame_boxes0.npy"})
    EXPECT_EQ(tooltest::file_mode(dir + f), 0640u) << f;
  EXPECT_EQ(run_tool(PPVPD_DETECT, {"--version"}).out, "ppvpd_detect (tavimor_nn) " TAVIMOR_NN_VERSION_STRING "\n");
}

// --draw by extension: JPEG bytes for .jpg, of the reporting size.
TEST(PpvpdTools, DrawWritesJpegForJpg) {
  const std::string dir = tooltest::fresh_dir("ppvpd_jpeg");
  const std::string tensors = encode(dir, kBoxes);
  ASSERT_EQ(run_tool(PPVPD_DETECT, {"--tensors", tensors, "--draw", dir + "/d.JPG"}).status, 0);
  std::ifstream in(dir + "/d_000001.JPG", std::ios::binary);
  unsigned char magic[3] = {};
  in.read(reinterpret_cast<char *>(magic), 3);
  EXPECT_EQ(std::vector<int>(magic, magic + 3), (std::vector<int>{0xFF, 0xD8, 0xFF}));
  int w = 0, h = 0, n = 0;
  ASSERT_EQ(stbi_info((dir + "/d_000001.JPG").c_str(), &w, &h, &n), 1);
  EXPECT_EQ(w, 1920);  // from meta.json
  EXPECT_EQ(h, 1080);
}

// Frames of different sizes: the encoder takes each frame's own size, the
// detector reports every frame in its size, a recording of the run keeps
// them all and replays as recorded. An older recording with one size in
// meta.json is still read (every frame in that size).
TEST(PpvpdTools, EveryFrameKeepsItsOwnSizeThroughRecordAndReplay) {
  const std::string dir = tooltest::fresh_dir("ppvpd_mixed");
  const std::string tensors = encode(dir, R"({"width": 1920, "height": 1080, "frames": [
    {"boxes": [{"class_id": 1, "left": 100, "top": 200, "right": 400, "bottom": 700}]},
    {"width": 640, "height": 480, "boxes": [{"class_id": 2, "left": 10, "top": 20, "right": 200, "bottom": 220}]}]})");
  const std::string rec = dir + "/rec";
  const auto run = run_tool(PPVPD_DETECT, {"--tensors", tensors, "--record", rec, "--json", dir + "/run.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json got = load_json(dir + "/run.json");
  EXPECT_EQ(got["frames"][1]["width"], 640);
  EXPECT_EQ(got["frames"][1]["height"], 480);
  EXPECT_EQ(got["frames"][1]["boxes"][0]["right"], 200);
  EXPECT_EQ(got["frames"][0]["width"], 1920);
  EXPECT_EQ(load_json(rec + "/meta.json")["image"], json::array({1920, 1080}));

  const auto replay = run_tool(PPVPD_DETECT, {"--tensors", rec, "--json", dir + "/replay.json"});
  EXPECT_EQ(replay.status, 0) << replay.out << replay.err;
  EXPECT_NE(replay.out.find("matched the recording in 2 of 2"), std::string::npos) << replay.out;
  EXPECT_EQ(load_json(dir + "/replay.json"), got);

  std::filesystem::copy(rec, dir + "/older");
  std::filesystem::remove(nnhost::frame_size_stream_file(dir + "/older"));
  const auto older = run_tool(PPVPD_DETECT, {"--tensors", dir + "/older", "--json", dir + "/older.json"});
  EXPECT_EQ(older.status, 3) << older.err;
  EXPECT_NE(older.out.find("resize source word 2 of frame 1: recorded 640, handed over 1920"), std::string::npos)
      << older.out;
  EXPECT_EQ(load_json(dir + "/older.json")["frames"][1]["width"], 1920);

  // Sizes that cannot serve are refused, before anything is written.
  struct Bad {
    const char *name;
    nnhost::NpyType type;
    std::vector<std::vector<int32_t>> sizes;
    const char *message;
  };
  const Bad bad[] = {
      {"float", nnhost::NpyType::kFloat32, {{640, 480}, {640, 480}},
       "frame_size.npy: wrong frame shape: expected (2,) int32 (width, height), found (2,), not int32"},
      {"short", nnhost::NpyType::kInt32, {{640, 480}}, "frame_size.npy holds 1 frame sizes for 2 frames"},
      {"zero", nnhost::NpyType::kInt32, {{640, 480}, {0, 480}}, "frame_size.npy: frame 1 is 0 x 480 (sides must be positive)"},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.name);
    const std::string copy = dir + "/" + c.name;
    std::filesystem::copy(rec, copy);
    nnhost::NpyStreamWriter w;
    std::string error;
    ASSERT_TRUE(w.open(nnhost::frame_size_stream_file(copy), c.type, {2}, error)) << error;
    for (const std::vector<int32_t> &size : c.sizes) {
      const float as_float[2] = {float(size[0]), float(size[1])};
      ASSERT_TRUE(w.append(c.type == nnhost::NpyType::kInt32 ? static_cast<const void *>(size.data()) : as_float, error));
    }
    ASSERT_TRUE(w.close(error)) << error;
    const auto r = run_tool(PPVPD_DETECT, {"--tensors", copy, "--json", copy + "/out.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(tooltest::exists(copy + "/out.json"));
  }
}

// Sizes up to 2^31 - 1 a side are taken as they are: the boxes are reported
// in them without any canvas (so --json alone always works); drawing needs
// a canvas, which is refused beyond 2^28 pixels before anything is written.
// Sizes beyond 32 bits are refused, never cut down.
TEST(PpvpdTools, HugeSizesAreReportedWithoutACanvasAndRefusedForDrawing) {
  const std::string dir = tooltest::fresh_dir("ppvpd_huge");
  const std::string tensors = encode(dir, R"({"width": 2147483647, "height": 2147483647, "boxes": [
    {"class_id": 1, "left": 100000000, "top": 200000000, "right": 900000000, "bottom": 1000000000}]})");
  tooltest::write_text(dir + "/older.json", R"({"tool": "ppvpd_encode", "kind": "detector", "frames": 1, "image": [4294967297, 1080]})");
  // A PNG header of 17000 x 16000 (272 M pixels) and no pixel data: its size
  // is all a --json run reads of it.
  const std::string huge_png = dir + "/huge.png";
  tooltest::write_text(huge_png, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x42\x68\0\0\x3e\x80\x08\x02\0\0\0\0\0\0\0", 33));
  const std::string older = dir + "/older";
  std::filesystem::copy(tensors, older);
  std::filesystem::remove(nnhost::frame_size_stream_file(older));
  std::filesystem::copy_file(dir + "/older.json", older + "/meta.json", std::filesystem::copy_options::overwrite_existing);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message;  // in the table (0) or the error
  };
  const Case cases[] = {
      {"stored size, --json", {"--tensors", tensors}, 0, "frame 0: 1 box"},
      {"--size, --json", {"--tensors", tensors, "--size", "1000000x1000000"}, 0, "frame 0: 1 box"},
      {"stored size, --draw", {"--tensors", tensors, "--draw", dir + "/d.png"}, 1,
       "--draw: frame 0: 2147483647 x 2147483647 is 4611686014132420609 pixels, more than the 268435456 (2^28) a "
       "picture may have here"},
      {"--size, --draw", {"--tensors", tensors, "--size", "16385x16384", "--draw", dir + "/d.png"}, 1,
       "16385 x 16384 is 268451840 pixels, more than the 268435456 (2^28)"},
      {"picture header, --json", {"--tensors", tensors, "--image", huge_png}, 0, "frame 0: 1 box"},
      {"picture, --draw", {"--tensors", tensors, "--image", huge_png, "--draw", dir + "/d.png"}, 1,
       "huge.png: 17000 x 16000 is 272000000 pixels, more than the 268435456 (2^28)"},
      {"--size beyond 32 bits", {"--tensors", tensors, "--size", "4294967297x1"}, 2,
       "--size: \"4294967297x1\" is not WxH with whole numbers from 1 to 2147483647"},
      {"--size of 0", {"--tensors", tensors, "--size", "0x1080"}, 2, "is not WxH"},
      {"meta.json beyond 32 bits", {"--tensors", older}, 1,
       "meta.json: \"image\" must be [width, height], whole numbers from 1 to 2147483647, found [4294967297,1080]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", dir + "/out.json"});
    const auto r = run_tool(PPVPD_DETECT, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(tooltest::exists(dir + "/out.json"), c.status == 0);
    EXPECT_FALSE(tooltest::exists(dir + "/d.png"));
    if (c.status == 0) {
      const json got = load_json(dir + "/out.json");
      const double scale = got["width"].get<double>() / 2147483647.0;
      EXPECT_NEAR(got["frames"][0]["boxes"][0]["right"].get<double>(), 900000000 * scale, 2 * 2147483647.0 * scale / 416);
    }
    std::filesystem::remove(dir + "/out.json");
  }
}

// The encoder writes frame after frame into its streams; the folder grows
// by the figure --help states for each frame, boxes or none.
TEST(PpvpdTools, EncoderHelpStatesTheFolderSizePerFrame) {
  const auto help = run_tool(PPVPD_ENCODE, {"--help"});
  ASSERT_EQ(help.status, 0);
  const size_t at = help.out.find("folder grows by ");
  ASSERT_NE(at, std::string::npos) << help.out;
  const uint64_t per_frame = std::stoull(help.out.substr(at + 16));
  auto folder_bytes = [](const std::string &folder) {
    uint64_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(folder)) n += e.file_size();
    return n;
  };
  const std::string dir = tooltest::fresh_dir("ppvpd_folder_size");
  const std::string one = encode(dir, R"({"frames": [{"boxes": []}]})");
  std::filesystem::rename(one, dir + "/one");
  const std::string three = encode(dir, std::string(R"({"frames": [{"boxes": []}, {"boxes": []}, )") +
                                                  R"({"boxes": [{"class_id": 1, "left": 1, "top": 1, "right": 50, "bottom": 50}]}]})");
  EXPECT_EQ(folder_bytes(three) - folder_bytes(dir + "/one"), 2 * per_frame);
}

}  // namespace
