// SPDX-License-Identifier: BSD-3-Clause
// Time per 1024-sample block of each block call, with a host whose forward
// costs nothing. At 16 kHz: "rtf" is the real-time factor (wall seconds per
// second of audio), "x_realtime" its inverse.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_net_ns.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kFeatures = 2 * 257 * 8;
constexpr double kBlockSeconds = kBlock / 16000.0;

// A host that hands back fixed answers at once.
struct FreeHost {
  nn_lib lib;
  std::vector<float> logits = std::vector<float>(kFeatures, 1.0f);
  std::array<float, 384> hidden{}, cell{};
  nn_raw_outputs fixed_order{}, float_order{};
};
FreeHost host;

int raw_init(nn_lib *, nn_word, int32_t, const nn_tensor_cfg *, int32_t *handle) {
  *handle = 1;
  return 0;
}
int raw_load(nn_lib *, int32_t, nn_word, nn_word, nn_word, nn_word, int32_t) { return 0; }
const nn_raw_outputs *raw_forward(nn_lib *, int32_t, const nn_tensor_buf *bufs) {
  return bufs[0].size == sizeof(float) * kFeatures ? &host.float_order : &host.fixed_order;
}
int raw_close(nn_lib *, int32_t) { return 0; }

const nn_lib_ops kOps = {nullptr, nullptr, nullptr,  nullptr,     nullptr,   nullptr, nullptr,
                         nullptr, nullptr, raw_init, raw_load, raw_forward, raw_close};

void open_free_host() {
  host.lib.ops = &kOps;
  host.fixed_order = {{host.hidden.data(), host.cell.data(), host.logits.data()}};
  host.float_order = {{host.logits.data(), host.hidden.data(), host.cell.data()}};
  audio_net_ns_open(&host.lib, 0, 0, 0, 0, 0);
}

template <int (*Call)(const int16_t *, int16_t *, unsigned int)>
void BM_Block(benchmark::State &state) {
  open_free_host();
  std::vector<int16_t> in(kBlock), out(kBlock);
  for (int i = 0; i < kBlock; ++i) in[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  for (auto _ : state) {
    Call(in.data(), out.data(), 80);
    benchmark::DoNotOptimize(out.data());
  }
  audio_net_close();
  const double audio_seconds = kBlockSeconds * static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  // Wall seconds per second of audio.
  state.counters["rtf"] = benchmark::Counter(
      audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Block<audio_net_ns_prcess>)->Name("block/fixed16");
BENCHMARK(BM_Block<audio_net_ns_prcess_float32>)->Name("block/float32");

}  // namespace

BENCHMARK_MAIN();
