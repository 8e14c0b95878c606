// SPDX-License-Identifier: BSD-3-Clause
// Runs one measured piece of work of the libraries a given number of times,
// after warm-up calls, for an instruction counter: each measured call is one
// call of nn_icount_region, which brackets the work with the marker calls
// nn_icount_begin / nn_icount_end. Under qemu-arm the project's plugin counts
// between the markers; under valgrind, callgrind collects inside
// nn_icount_region (--toggle-collect). Both give instructions per call after
// division by the number of regions.
//
//   icount_harness CASE WARMUP MEASURED
//
// Cases: ns_fixed16, ns_float32 (one suppressor block, a host whose forward
// costs nothing), frame_typical, frame_worst (one detector frame through the
// post-processor), nms_worst (the suppression of the worst frame alone), and
// where OpenCV's dnn module was found one forward of an ONNX model on one
// thread: onnx_probe (the tests' small probe model), onnx_suppressor MODEL and
// onnx_detector MODEL (models that follow the host's model contract: inputs
// by name and shape, filled with a fixed pattern), and onnx_model MODEL (any
// model whose inputs have fixed shapes: they are read from the model itself).
// With NN_ICOUNT_OUTPUTS=FILE in the environment the ONNX cases also write
// their outputs there (float32, in the requested order, back to back), for
// comparing two builds of OpenCV. `icount_harness --cases`
// lists the cases of this build that need no model. Prints the case and a
// check value (output samples' sum, boxes kept, output values), the same on
// every build.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef NN_ICOUNT_ONNX
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "onnx_model_info.h"
#endif

#include "audio_net_ns.h"
#include "detector_scenes.h"
#include "free_host.h"
#include "ppvpd_internal.h"

#define NN_ICOUNT_MARKER extern "C" __attribute__((noinline, noipa, used))

// Empty, but kept as calls: the counters find them by name.
NN_ICOUNT_MARKER void nn_icount_begin() { asm volatile("" ::: "memory"); }
NN_ICOUNT_MARKER void nn_icount_end() { asm volatile("" ::: "memory"); }
NN_ICOUNT_MARKER void nn_icount_region(const std::function<void()> &work) {
  nn_icount_begin();
  work();
  nn_icount_end();
}

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr unsigned kStrength = 80;

using Block = int (*)(const int16_t *, int16_t *, unsigned int);

long run_suppressor(Block block, int warmup, int measured) {
  if (free_host::open() != 0) return -1;
  std::vector<int16_t> in(kBlock), out(kBlock);
  for (int i = 0; i < kBlock; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  auto one_block = [&] { block(in.data(), out.data(), kStrength); };
  for (int i = 0; i < warmup; ++i) one_block();
  for (int i = 0; i < measured; ++i) nn_icount_region(one_block);
  audio_net_close();
  long sum = 0;
  for (int16_t s : out) sum += s;
  return sum;
}

struct Detector {
  explicit Detector(const detector_scenes::Scene &scene)
      : frame(detector_scenes::make_frame(scene)),
        post(get_ppvpd(detector_scenes::kWidth, detector_scenes::kHeight)) {
    post->init();
  }
  ~Detector() { release_ppvpd(post); }
  Kv_PPVPD &kv() { return *static_cast<Kv_PPVPD *>(post); }
  std::unique_ptr<ppvpd_encoder::DetectorTensors> frame;
  PPVD_TOP *post;
};

long run_frame(const detector_scenes::Scene &scene, int warmup, int measured) {
  Detector d(scene);
  int kept = 0;
  auto one_frame = [&] { kept = d.post->PostProc(d.frame->table()); };
  for (int i = 0; i < warmup; ++i) one_frame();
  for (int i = 0; i < measured; ++i) nn_icount_region(one_frame);
  return kept;
}

// The suppression step alone, each time on a fresh copy of the sorted
// candidates (copied outside the region).
long run_suppression(const detector_scenes::Scene &scene, int warmup, int measured) {
  Detector d(scene);
  Kv_PPVPD &k = d.kv();
  k.box_count = 0;
  for (int l = 0; l < k.num_levels; ++l) k.extractTopBoxes(d.frame->table(), k.results + k.box_count, l);
  // In the frame's order: stable, by the library's own comparison.
  std::vector<ResultPPVPD> sorted(k.results, k.results + k.box_count);
  std::stable_sort(sorted.begin(), sorted.end(), [](const ResultPPVPD &a, const ResultPPVPD &b) {
    return Kv_PPVPD::qsortCmpFunc(&a, &b) < 0;
  });
  auto one_pass = [&] { k.applyNMSFast(k.results, k.box_count); };
  for (int i = 0; i < warmup + measured; ++i) {
    std::copy(sorted.begin(), sorted.end(), k.results);
    if (i < warmup) one_pass(); else nn_icount_region(one_pass);
  }
  long marked = 0;
  for (int i = 0; i < k.box_count; ++i) marked += k.results[i].class_id == -1;
  return marked;
}

#ifdef NN_ICOUNT_ONNX
// One forward of an ONNX model through OpenCV's dnn module, on one thread,
// with every input filled with the probe's pattern; the check is the number
// of output values.
struct OnnxInput {
  const char *name;
  std::vector<int> shape;
};

long run_onnx(const char *model, const std::vector<OnnxInput> &inputs,
              const std::vector<cv::String> &output_names, int warmup, int measured) {
  cv::setNumThreads(0);  // one thread: the counter is not shared safely
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
  std::vector<cv::Mat> tensors;
  for (const OnnxInput &in : inputs) {
    cv::Mat t(static_cast<int>(in.shape.size()), in.shape.data(), CV_32F);
    for (int i = 0; i < static_cast<int>(t.total()); ++i)
      t.ptr<float>()[i] = static_cast<float>((i * 37) % 101 - 50) / 64.0f;
    tensors.push_back(t);
  }
  std::vector<cv::Mat> outputs;
  auto one_forward = [&] {
    for (std::size_t i = 0; i < inputs.size(); ++i) net.setInput(tensors[i], inputs[i].name);
    net.forward(outputs, output_names);
  };
  for (int i = 0; i < warmup; ++i) one_forward();
  for (int i = 0; i < measured; ++i) nn_icount_region(one_forward);
  long values = 0;
  for (const cv::Mat &m : outputs) values += static_cast<long>(m.total());
  if (const char *path = std::getenv("NN_ICOUNT_OUTPUTS")) {
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return -1;
    bool ok = true;
    for (const cv::Mat &m : outputs) {
      const cv::Mat dense = m.isContinuous() ? m : m.clone();
      ok = ok && std::fwrite(dense.ptr<float>(), sizeof(float), dense.total(), f) == dense.total();
    }
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return -1;
  }
  return values;
}

// The tests' probe model (tests/opencv), built with the tree.
long run_onnx_probe(int warmup, int measured, const char *model) {
  return run_onnx(model != nullptr ? model : NN_ICOUNT_ONNX_PROBE, {{"x", {1, 2, 6, 5}}},
                  {"y", "z"}, warmup, measured);
}

// Models that follow the host's model contract, named on the command line.
long run_onnx_suppressor(int warmup, int measured, const char *model) {
  if (model == nullptr) return -1;
  return run_onnx(model, {{"input", {1, 2, 257, 8}}, {"h0", {2, 1, 192, 1}}, {"c0", {2, 1, 192, 1}}},
                  {"mask", "h", "c"}, warmup, measured);
}

long run_onnx_detector(int warmup, int measured, const char *model) {
  if (model == nullptr) return -1;
  return run_onnx(model, {{"image", {1, 3, 544, 416}}},
                  {"boxes8", "scores8", "boxes16", "scores16", "boxes32", "scores32"}, warmup,
                  measured);
}

// Any model with fixed input shapes, all its declared outputs.
long run_onnx_model(int warmup, int measured, const char *model) {
  if (model == nullptr) return -1;
  nnhost::OnnxModelInfo info;
  std::string error;
  if (!nnhost::read_onnx_model_info(model, info, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  std::vector<OnnxInput> inputs;
  for (const nnhost::OnnxTensorInfo &t : info.inputs) {
    OnnxInput in{t.name.c_str(), {}};
    for (int64_t d : t.shape) {
      if (d == nnhost::kOpenDim) {
        std::fprintf(stderr, "%s: input \"%s\" has an open dimension\n", model, t.name.c_str());
        return -1;
      }
      in.shape.push_back(static_cast<int>(d));
    }
    inputs.push_back(in);
  }
  std::vector<cv::String> outputs;
  for (const nnhost::OnnxTensorInfo &t : info.outputs) outputs.push_back(t.name);
  return run_onnx(model, inputs, outputs, warmup, measured);
}
#endif

struct Case {
  const char *name;
  bool needs_model;
  std::function<long(int, int, const char *)> run;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> all = {
      {"ns_fixed16", false,
       [](int w, int m, const char *) { return run_suppressor(audio_net_ns_prcess, w, m); }},
      {"ns_float32", false,
       [](int w, int m, const char *) { return run_suppressor(audio_net_ns_prcess_float32, w, m); }},
      {"frame_typical", false,
       [](int w, int m, const char *) { return run_frame(detector_scenes::kTypical, w, m); }},
      {"frame_worst", false,
       [](int w, int m, const char *) { return run_frame(detector_scenes::kWorst, w, m); }},
      {"nms_worst", false,
       [](int w, int m, const char *) { return run_suppression(detector_scenes::kWorst, w, m); }},
#ifdef NN_ICOUNT_ONNX
      {"onnx_probe", false, run_onnx_probe},
      {"onnx_suppressor", true, run_onnx_suppressor},
      {"onnx_detector", true, run_onnx_detector},
      {"onnx_model", true, run_onnx_model},
#endif
  };
  return all;
}

int usage() {
  std::fprintf(stderr, "usage: icount_harness CASE WARMUP MEASURED [MODEL.onnx] | --cases\ncases:");
  for (const Case &c : cases()) std::fprintf(stderr, c.needs_model ? " %s MODEL" : " %s", c.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--cases") == 0) {
    for (const Case &c : cases())
      if (!c.needs_model) std::printf("%s\n", c.name);
    return 0;
  }
  if (argc != 4 && argc != 5) return usage();
  const char *model = argc == 5 ? argv[4] : nullptr;
  const int warmup = std::atoi(argv[2]);
  const int measured = std::atoi(argv[3]);
  if (warmup < 0 || measured < 0) return usage();
  for (const Case &c : cases()) {
    if (std::strcmp(c.name, argv[1]) != 0) continue;
    if (c.needs_model && model == nullptr) return usage();
    const long check = c.run(warmup, measured, model);
    std::printf("%s calls=%d check=%ld\n", c.name, measured, check);
    return 0;
  }
  return usage();
}
