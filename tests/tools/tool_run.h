/* SPDX-License-Identifier: BSD-3-Clause */
// Running the command-line tools from a test, and the files they work on.
#ifndef NN_TESTS_TOOL_RUN_H
#define NN_TESTS_TOOL_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tooltest {

struct RunResult {
  int status = -1;  // exit status, or -1 if the tool did not exit normally
  std::string out, err;
};

// Runs tool with args (each passed as one word), capturing both streams.
RunResult run_tool(const std::string &tool, const std::vector<std::string> &args);

// For stopping a tool by a signal: starts it in the background (output
// discarded, `sig` at its default action, which a test runner may have set to
// ignore) and waits until ready() holds while it runs. False when it ended
// first or 60 s passed.
pid_t start_tool(const std::string &tool, const std::vector<std::string> &args, int sig);
bool wait_until_running(pid_t pid, const std::function<bool()> &ready);

// An empty folder for one test, under the build tree.
std::string fresh_dir(const std::string &name);

bool exists(const std::string &path);
// Permission bits of path.
unsigned file_mode(const std::string &path);
// Names of the files in dir (to see that nothing half-written is left).
std::vector<std::string> list_dir(const std::string &dir);
void write_text(const std::string &path, const std::string &text);

// WAV files through libsndfile; format is a libsndfile subtype (default PCM_16).
void write_wav(const std::string &path, const std::vector<int16_t> &samples, int channels = 1,
               int subtype = 0);
std::vector<int16_t> read_wav(const std::string &path);

// Any libsndfile format: interleaved frames in [-1, 1), format a full
// libsndfile format word (container | encoding).
void write_sound(const std::string &path, const std::vector<float> &interleaved, int channels, int rate, int format);
struct Sound {
  std::vector<float> samples;  // interleaved
  int channels = 0, rate = 0, format = 0;
};
Sound read_sound(const std::string &path);

// Test signals at 16 kHz: seeded white Gaussian noise and a sine.
std::vector<double> white_noise(size_t n, double stddev, unsigned seed);
std::vector<double> sine(size_t n, double hz, double amplitude);
std::vector<int16_t> to_pcm(const std::vector<double> &x);
// 10 log10(sum c^2 / sum (y - c)^2) over the common length.
double snr_db(const std::vector<double> &clean, const std::vector<int16_t> &y);

}  // namespace tooltest

#endif  // NN_TESTS_TOOL_RUN_H
