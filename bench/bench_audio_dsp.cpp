// SPDX-License-Identifier: BSD-3-Clause
// The spectral stages of one block: our 512-point real FFT against FFTW's
// r2c/c2r plans (double precision, same data), and the per-block Denoise
// construction, analysis and synthesis. A block is 1024 samples, 64 ms at
// 16 kHz; "x_realtime" is audio seconds handled per wall second.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include "audiofft.h"
#include "tavimor_NS_lib.h"

namespace {

constexpr int kN = kFftSize;
constexpr double kBlockSeconds = 1024 / 16000.0;

std::vector<float> Noise(int count, uint32_t seed) {
  std::vector<float> v(count);
  for (float &x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<int32_t>(seed)) / 2147483648.0f;
  }
  return v;
}

void BM_OurFftForward(benchmark::State &state) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  const std::vector<float> x = Noise(kN, 1);
  std::vector<float> re(kBins), im(kBins);
  for (auto _ : state) {
    fft.fft(x.data(), re.data(), im.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OurFftForward);

void BM_OurFftInverse(benchmark::State &state) {
  audiofft::AudioFFT fft;
  fft.init(kN);
  std::vector<float> re = Noise(kBins, 2), im = Noise(kBins, 3), x(kN);
  for (auto _ : state) {
    fft.ifft(x.data(), re.data(), im.data());
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OurFftInverse);

// FFTW in double, as the reference the tests use. The float conversions on
// either side are part of the work, as they are in ours.
void BM_FftwR2c(benchmark::State &state) {
  double *in = fftw_alloc_real(kN);
  fftw_complex *out = fftw_alloc_complex(kBins);
  fftw_plan plan = fftw_plan_dft_r2c_1d(kN, in, out, FFTW_MEASURE);
  const std::vector<float> x = Noise(kN, 1);
  std::vector<float> re(kBins), im(kBins);
  for (auto _ : state) {
    for (int n = 0; n < kN; ++n) in[n] = x[n];
    fftw_execute(plan);
    for (int k = 0; k < kBins; ++k) {
      re[k] = static_cast<float>(out[k][0]);
      im[k] = static_cast<float>(out[k][1]);
    }
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftwR2c);

void BM_FftwC2r(benchmark::State &state) {
  fftw_complex *in = fftw_alloc_complex(kBins);
  double *out = fftw_alloc_real(kN);
  fftw_plan plan = fftw_plan_dft_c2r_1d(kN, in, out, FFTW_MEASURE);
  const std::vector<float> re = Noise(kBins, 2), im = Noise(kBins, 3);
  std::vector<float> x(kN);
  for (auto _ : state) {
    for (int k = 0; k < kBins; ++k) {  // c2r overwrites its input
      in[k][0] = re[k];
      in[k][1] = im[k];
    }
    fftw_execute(plan);
    for (int n = 0; n < kN; ++n) x[n] = static_cast<float>(out[n] / kN);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}
BENCHMARK(BM_FftwC2r);

void BM_DenoiseConstruction(benchmark::State &state) {
  for (auto _ : state) {
    Denoise d;
    benchmark::DoNotOptimize(&d);
  }
}
BENCHMARK(BM_DenoiseConstruction);

void BM_Preprocess(benchmark::State &state) {
  Denoise d;
  std::vector<float> window = Noise(kSpecWindow, 4);
  for (auto _ : state) {
    d.preprocess(window.data());
    benchmark::DoNotOptimize(d.feat);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kBlockSeconds * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Preprocess);

void BM_Postprocess(benchmark::State &state) {
  Denoise d;
  std::vector<float> window = Noise(kSpecWindow, 5);
  d.preprocess(window.data());
  for (int c = 0; c < kChannels; ++c)
    for (int k = 0; k < kBins; ++k)
      for (int f = 0; f < kFrames; ++f) d.feat[c][k][f] = 0.5f;  // mid-range masks
  std::vector<float> y(kSpecWindow, 0.0f);
  for (auto _ : state) {
    d.postprocess(y.data());
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["x_realtime"] =
      benchmark::Counter(kBlockSeconds * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Postprocess);

}  // namespace

BENCHMARK_MAIN();
