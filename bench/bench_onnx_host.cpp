// SPDX-License-Identifier: BSD-3-Clause
// What a CPU-only host pays for running the networks with OpenCV's dnn module
// (the reference host's onnx: back ends), next to the libraries' own work.
// Models of realistic size, written at build time: a suppressor with two
// recurrent layers of 192 units and written-out gates over the 8 frames of a
// block, and a small convolutional detector with the three output levels.
//
//   onnx/ns_forward/*     the host's forward of one block (dequantise, run, check)
//   onnx/ns_block/*       one whole block call through the ONNX host
//   library/ns_block/*    the same block call with a host that answers at once
//   onnx/det_forward/*    one frame: resize, normalise, run, check (per picture size)
//   onnx/det_frame/*      DB_PPVPD_process through the ONNX host
//   library/det_frame     DB_PPVPD_process with a host that answers at once
//
// OpenCV runs on one thread, so the figures are one core's work, as on a
// board whose other cores are busy (and the CPU column is not missing the
// time of worker threads).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DB_PPVPD.h"
#include "audio_net_ns.h"
#include "onnx_host.h"
#include "reference_host.h"

namespace {

using namespace nnhost;

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr unsigned kStrength = 80;

std::string model(const char *name) { return std::string(BENCH_MODELS_DIR) + "/" + name; }

[[noreturn]] void give_up(const std::string &why) {
  std::fprintf(stderr, "bench_onnx_host: %s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<NsBackend> suppressor_model() {
  std::string error;
  auto b = make_ns_onnx(model("ns_gru2x192.onnx"), error);
  if (!b) give_up(error);
  return b;
}

std::vector<int16_t> test_block() {
  std::vector<int16_t> in(kBlock);
  for (int i = 0; i < kBlock; ++i) in[size_t(i)] = int16_t((i * 7919) % 20000 - 10000);
  return in;
}

// The library's descriptor table, as audio_net_ns_open hands it over.
const nn_tensor_cfg *library_descriptors(ReferenceHost &host) {
  static std::vector<nn_tensor_cfg> seen;
  struct Spy {
    nn_lib lib;
    nn_lib_ops ops;
  };
  static Spy spy;
  spy.ops = *host.lib()->ops;
  spy.ops.nn_raw_init = [](nn_lib *, nn_word, int32_t count, const nn_tensor_cfg *cfg, int32_t *handle) {
    seen.assign(cfg, cfg + count);
    *handle = 1;
    return 0;
  };
  spy.ops.nn_raw_load = [](nn_lib *, int32_t, nn_word, nn_word, nn_word, nn_word, int32_t) { return 0; };
  spy.ops.nn_raw_close = [](nn_lib *, int32_t) { return 0; };
  spy.lib.ops = &spy.ops;
  audio_net_ns_open(&spy.lib, 0, 0, 0, 0, 0);
  audio_net_close();
  return seen.data();
}

template <bool kFloat>
void BM_NsForward(benchmark::State &state) {
  ReferenceHost host;
  host.set_ns_backend(suppressor_model());
  int32_t handle = 0;
  nn_lib *lib = host.lib();
  if (lib->ops->nn_raw_init(lib, 0, 3, library_descriptors(host), &handle) != 0) give_up(host.error());
  std::vector<int16_t> q_in(kFeatureValues, 4000), q_h(kStateValues, 9000), q_c(kStateValues, 20);
  std::vector<float> f_in(kFeatureValues, 0.25f), f_h(kStateValues, 0.3f), f_c(kStateValues, 0.6f);
  const nn_tensor_buf bufs[3] = {
      {0, kFloat ? static_cast<void *>(f_in.data()) : q_in.data(), kFloat ? kInputBytesFloat : kInputBytesQ, 0, 0},
      {0, kFloat ? static_cast<void *>(f_h.data()) : q_h.data(), kFloat ? kStateBytesFloat : kStateBytesQ, 0, 0},
      {0, kFloat ? static_cast<void *>(f_c.data()) : q_c.data(), kFloat ? kStateBytesFloat : kStateBytesQ, 0, 0}};
  for (auto _ : state) {
    const nn_raw_outputs *out = lib->ops->nn_raw_forward(lib, handle, bufs);
    if (out == nullptr) give_up(host.error());
    benchmark::DoNotOptimize(out->out[0][0]);
  }
}
BENCHMARK(BM_NsForward<false>)->Name("onnx/ns_forward/fixed16")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsForward<true>)->Name("onnx/ns_forward/float32")->Unit(benchmark::kMicrosecond);

template <int (*Call)(const int16_t *, int16_t *, unsigned int), bool kOnnx>
void BM_NsBlock(benchmark::State &state) {
  ReferenceHost host;
  host.set_ns_backend(kOnnx ? suppressor_model() : make_transparent_backend());
  if (audio_net_ns_open(host.lib(), 0, 0, 0, 0, 0) != 0) give_up(host.error());
  const std::vector<int16_t> in = test_block();
  std::vector<int16_t> out(kBlock);
  for (auto _ : state) {
    if (Call(in.data(), out.data(), kStrength) != 0) give_up(host.error());
    benchmark::DoNotOptimize(out.data());
  }
  audio_net_close();
  state.counters["rtf"] = benchmark::Counter(double(kBlock) / 16000.0 * double(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NsBlock<audio_net_ns_prcess, true>)->Name("onnx/ns_block/fixed16")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsBlock<audio_net_ns_prcess_float32, true>)
    ->Name("onnx/ns_block/float32")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsBlock<audio_net_ns_prcess, false>)
    ->Name("library/ns_block/fixed16")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NsBlock<audio_net_ns_prcess_float32, false>)
    ->Name("library/ns_block/float32")
    ->Unit(benchmark::kMicrosecond);

// --- detector ----------------------------------------------------------------

struct Picture {
  std::vector<uint8_t> rgb;
  Frame frame;
  Picture(int w, int h) : rgb(size_t(w) * size_t(h) * 3) {
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t((i * 2654435761u) >> 24);
    frame.width = w;
    frame.height = h;
    frame.rgb = rgb.data();
  }
};

std::unique_ptr<DetectorBackend> detector_model() {
  std::string error;
  auto b = make_detector_onnx(model("det_small_conv.onnx"), error);
  if (!b) give_up(error);
  return b;
}

void BM_DetForward(benchmark::State &state) {
  auto backend = detector_model();
  const Picture picture(int(state.range(0)), int(state.range(1)));
  DetectorRequest rq;
  rq.image = &picture.frame;
  rq.resize = picture.frame.width != kNetWidth || picture.frame.height != kNetHeight;
  rq.resize_to = {{0, 0, kNetWidth, kNetHeight}};
  float *table[kDetectorTensors] = {};
  std::string error;
  for (auto _ : state) {
    if (!backend->tensors(rq, table, error)) give_up(error);
    benchmark::DoNotOptimize(table[0][0]);
  }
}
BENCHMARK(BM_DetForward)->Name("onnx/det_forward")->Args({416, 544})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// Answers every frame at once with the tensors of the model's first answer,
// so the library's share of a frame can be timed alone on the same numbers.
class FixedAnswer final : public DetectorBackend {
 public:
  explicit FixedAnswer(const Picture &p) {
    auto model_backend = detector_model();
    DetectorRequest rq;
    rq.image = &p.frame;
    rq.resize = true;
    rq.resize_to = {{0, 0, kNetWidth, kNetHeight}};
    float *table[kDetectorTensors] = {};
    std::string error;
    if (!model_backend->tensors(rq, table, error)) give_up(error);
    for (int e = 0; e < kDetectorTensors; ++e) data_[e].assign(table[e], table[e] + tensor_floats(e));
  }
  bool tensors(const DetectorRequest &, float *table[kDetectorTensors], std::string &) override {
    for (int e = 0; e < kDetectorTensors; ++e) table[e] = data_[e].data();
    return true;
  }

 private:
  std::vector<float> data_[kDetectorTensors];
};

template <bool kOnnx>
void BM_DetFrame(benchmark::State &state) {
  const Picture picture(1920, 1080);
  ReferenceHost host;
  if (kOnnx)
    host.set_detector_backend(detector_model());
  else
    host.set_detector_backend(std::make_unique<FixedAnswer>(picture));
  if (DB_PPVPD_init(host.lib(), 0, 0, 0, 0, 0, kNetWidth, kNetHeight) != 0) give_up(host.error());
  const int32_t frame_info[4] = {0, 0, picture.frame.width, picture.frame.height};
  std::vector<_PPVD_RESULT> out(100);
  int boxes = 0;
  for (auto _ : state) {
    boxes = DB_PPVPD_process(reinterpret_cast<nn_word>(&picture.frame), frame_info, 100, out.data());
    if (boxes < 0) give_up(host.error());
    benchmark::DoNotOptimize(out.data());
  }
  DB_PPVPD_uninit();
  state.counters["boxes"] = boxes;
}
BENCHMARK(BM_DetFrame<true>)->Name("onnx/det_frame/1920x1080")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetFrame<false>)->Name("library/det_frame/1920x1080")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
