// SPDX-License-Identifier: BSD-3-Clause
// Runs a fuzz target without libFuzzer: on every file named on the command
// line, or, with no arguments, on a few hand-made edge inputs followed by a
// fixed series of pseudo-random ones. The series is the same on every run
// and machine, so a failure under CTest reproduces with the same command.
//
// The libraries report failures on standard output; while the inputs run, it
// goes to /dev/null unless NN_FUZZ_VERBOSE is set. Findings abort the process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#ifndef NN_FUZZ_DRIVER_RUNS
#define NN_FUZZ_DRIVER_RUNS 2000
#endif

namespace {

constexpr int kRuns = NN_FUZZ_DRIVER_RUNS;
constexpr uint64_t kSeed = 0x6e6e5f66757a7a31ull;

// Float bit patterns that every target should meet: NaN, the infinities, the
// largest finite value, a denormal, both zeros, one, and a value just below
// the detector's score threshold.
constexpr uint32_t kSpecialWords[] = {0x7fc00000u, 0xffc00000u, 0x7f800000u, 0xff800000u,
                                      0x7f7fffffu, 0xff7fffffu, 0x00000001u, 0x80000001u,
                                      0x00000000u, 0x80000000u, 0x3f800000u, 0xbf58e883u,
                                      0x42c80000u, 0xc2c80000u, 0x4f800000u, 0xcf000000u};

uint64_t splitmix64(uint64_t &state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

void append_word(std::vector<uint8_t> &v, uint32_t w) {
  for (int b = 0; b < 4; ++b) v.push_back(static_cast<uint8_t>(w >> (8 * b)));
}

// Uniform bytes, a repeated special word at several lengths, and all-0x00 /
// all-0xff runs.
std::vector<std::vector<uint8_t>> edge_inputs() {
  std::vector<std::vector<uint8_t>> inputs;
  inputs.emplace_back();
  for (size_t len : {1u, 7u, 64u, 4096u}) {
    inputs.emplace_back(len, 0x00);
    inputs.emplace_back(len, 0xff);
    inputs.emplace_back(len, 0x7f);
  }
  for (uint32_t w : kSpecialWords)
    for (size_t words : {3u, 40u, 1000u}) {
      std::vector<uint8_t> v;
      for (size_t i = 0; i < words; ++i) append_word(v, w);
      inputs.push_back(v);
    }
  return inputs;
}

// A random length, mostly short with a long tail, made of words that are in
// turn random bytes, special floats, or small ordinary floats.
std::vector<uint8_t> random_input(uint64_t &state) {
  const uint64_t pick = splitmix64(state);
  size_t len;
  switch (pick % 4) {
    case 0: len = (pick >> 8) & 0x1f; break;
    case 1: len = (pick >> 8) & 0xff; break;
    case 2: len = (pick >> 8) & 0xfff; break;
    default: len = (pick >> 8) & 0x7fff; break;
  }
  std::vector<uint8_t> v;
  v.reserve(len + 4);
  while (v.size() < len) {
    const uint64_t r = splitmix64(state);
    switch (r & 7) {
      case 0:
        append_word(v, kSpecialWords[(r >> 8) % (sizeof kSpecialWords / sizeof kSpecialWords[0])]);
        break;
      case 1: {
        const float small = static_cast<float>(static_cast<int32_t>(r >> 32) % 4000) / 100.0f;
        uint32_t w;
        std::memcpy(&w, &small, sizeof w);
        append_word(v, w);
        break;
      }
      default: append_word(v, static_cast<uint32_t>(r >> 16)); break;
    }
  }
  v.resize(len);
  return v;
}

void run(const std::vector<uint8_t> &input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

// Sends the libraries' error lines to /dev/null; returns the saved stdout.
int silence_stdout() {
  if (std::getenv("NN_FUZZ_VERBOSE") != nullptr) return -1;
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY);
  if (saved < 0 || devnull < 0) return -1;
  dup2(devnull, STDOUT_FILENO);
  close(devnull);
  return saved;
}

void restore_stdout(int saved) {
  if (saved < 0) return;
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

}  // namespace

int main(int argc, char **argv) {
  int count = 0;
  const int saved = silence_stdout();
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream file(argv[i], std::ios::binary);
      if (!file) {
        restore_stdout(saved);
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 2;
      }
      const std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
      std::fprintf(stderr, "running %s (%zu bytes)\n", argv[i], input.size());
      run(input);
      ++count;
    }
  } else {
    for (const auto &input : edge_inputs()) {
      run(input);
      ++count;
    }
    uint64_t state = kSeed;
    for (int i = 0; i < kRuns; ++i) {
      run(random_input(state));
      ++count;
    }
  }
  restore_stdout(saved);
  std::printf("%s: %d inputs, no findings\n", argv[0], count);
  return 0;
}
