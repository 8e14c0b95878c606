// SPDX-License-Identifier: BSD-3-Clause
// The tools on models the host refuses: a file whose stored tensors hold
// less than they declare (OpenCV's importer would overflow its buffer), one
// OpenCV itself cannot load; each is one line of the tool's own on standard
// error, status 1 and nothing left behind. And --threads, which sets what
// OpenCV runs the model on without changing what it answers.

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tooltest::run_tool;

std::string hostile(const char *name) { return std::string(ONNX_HOSTILE_DIR) + "/" + name; }

size_t count_lines(const std::string &text) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct Refused {
  const char *file;
  const char *message;
};
const Refused kRefused[] = {
    {"init_huge_raw.onnx", "init_huge_raw.onnx: the initializer \"W\" declares [1073741824] float values"},
    {"init_short_floats.onnx", "init_short_floats.onnx: the initializer \"W\" declares [2, 150] float values but "
                               "holds 100"},
    {"init_external.onnx", "keeps its values in another file (weights.bin)"},
    {"const_short.onnx", "the tensor of node \"constant\" declares [1000] float values"},
    {"unknown_op.onnx", "unknown_op.onnx: OpenCV cannot load the model: "},
};

TEST(OnnxToolsChecks, RefusedModelsFailWithOneLineAndLeaveNothing) {
  const std::string dir = tooltest::fresh_dir("onnx_refused");
  tooltest::write_wav(dir + "/in.wav", std::vector<int16_t>(3000, 100));
  std::vector<uint8_t> px(64 * 48 * 3, 128);
  ASSERT_NE(stbi_write_png((dir + "/in.png").c_str(), 64, 48, 3, px.data(), 64 * 3), 0);
  for (const Refused &c : kRefused) {
    SCOPED_TRACE(c.file);
    const std::string host = std::string("onnx:") + hostile(c.file);
    const tooltest::RunResult runs[] = {
        run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--host", host, "--spectrogram", dir + "/s.png"}),
        run_tool(PPVPD_DETECT,
                 {"--host", host, "--image", dir + "/in.png", "--json", dir + "/out.json", "--draw", dir + "/drawn"}),
    };
    for (const auto &r : runs) {
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      // OpenCV's own log lines ("[ERROR:0@...]") stay silent.
      EXPECT_EQ(count_lines(r.err), 1u) << r.err;
      EXPECT_EQ(r.out.find("[ERROR"), std::string::npos) << r.out;
      EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"in.png", "in.wav"}));
    }
  }
}

TEST(OnnxToolsChecks, ThreadsSetWhatOpenCvRunsOnNotWhatItAnswers) {
  const std::string dir = tooltest::fresh_dir("onnx_threads");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(16000, 2000.0, 8)));
  const std::string host = "onnx:" + std::string(ONNX_MODELS_DIR) + "/ns_linear.onnx";
  std::vector<std::vector<int16_t>> outputs;
  for (const char *threads : {"1", "3"}) {
    SCOPED_TRACE(threads);
    const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--host", host, "--threads", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("OpenCV threads ") + threads + ")"), std::string::npos) << r.out;
    outputs.push_back(tooltest::read_wav(dir + "/out.wav"));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  for (const char *tool : {NS_DENOISE, PPVPD_DETECT}) {
    const auto r = run_tool(tool, {"--threads", "-1"});
    EXPECT_EQ(r.status, 2) << tool;
    EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
  }
}

}  // namespace
