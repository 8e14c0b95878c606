// SPDX-License-Identifier: BSD-3-Clause
// Time per 1024-sample block of each block call, with a host whose forward
// costs nothing. At 16 kHz: "rtf" is the real-time factor (wall seconds per
// second of audio), "x_realtime" its inverse.
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio_net_ns.h"
#include "free_host.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr double kBlockSeconds = kBlock / 16000.0;

template <int (*Call)(const int16_t *, int16_t *, unsigned int)>
void BM_Block(benchmark::State &state) {
  free_host::open();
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
