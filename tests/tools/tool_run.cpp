// SPDX-License-Identifier: BSD-3-Clause
// Test-side helpers: running tools, files and signals.

#include "tool_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tooltest {
namespace {

// Drives command-line tools from gtest cases and prepares the signals and files they work on. A
// blocking run goes through a shell, with each word quoted and both output streams caught in
// scratch files that are read back and deleted. A background run forks and executes the tool
// directly, and its pid is then polled. Signals are built as doubles, clipped to 16-bit samples
// and stored through libsndfile, whose errors become gtest failures, so those helpers belong
// inside a running test.
std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

RunResult run_tool(const std::string &tool, const std::vector<std::string> &args) {
  // CTest runs test cases as parallel processes: the pid keeps them apart.
  static int serial = 0;
  const std::string base = std::string(TOOLS_TEST_WORK_DIR) + "/run" + std::to_string(getpid()) + "_" +
                           std::to_string(++serial);
  std::string cmd = quote(tool);
  for (const std::string &a : args) cmd += " " + quote(a);
  // With /dev/null as stdin, a tool that reads it meets end of file at once instead of hanging the
  // test.
  cmd += " >" + quote(base + ".out") + " 2>" + quote(base + ".err") + " </dev/null";
  const int rc = std::system(cmd.c_str());
  RunResult r;
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. The status is
  // the shell's, which passes on the tool's own.
  r.status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
  r.out = slurp(base + ".out");
  r.err = slurp(base + ".err");
  std::filesystem::remove(base + ".out");
  std::filesystem::remove(base + ".err");
  return r;
}

std::string fresh_dir(const std::string &name) {
  const std::string dir = std::string(TOOLS_TEST_WORK_DIR) + "/" + name;
  // The name carries no pid, so tests that may run at the same time need different names, or one
  // deletes the other's files.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

bool exists(const std::string &path) { return std::filesystem::exists(path); }

unsigned file_mode(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return unsigned(st.st_mode & 07777);
}

pid_t start_tool(const std::string &tool, const std::vector<std::string> &args, int sig) {
  std::vector<std::string> words = {tool};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers lead into the strings of words, which must stay unchanged until execv has run.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(sig, SIG_DFL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(tool.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which exit would run and flush a second time.
    _exit(127);
  }
  return pid;
}

bool wait_until_running(pid_t pid, const std::function<bool()> &ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    int status = 0;
    // WNOHANG makes this a poll. A child found ended is reaped here, so its pid must not be waited
    // for again; after a timeout it is still the caller's to stop and reap.
    if (waitpid(pid, &status, WNOHANG) == pid || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> list_dir(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

void write_wav(const std::string &path, const std::vector<int16_t> &samples, int channels, int subtype) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (subtype == 0 ? SF_FORMAT_PCM_16 : subtype);
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // Whole frames only: 5 samples in 2 channels make 2 frames, and the last sample is left out.
  const sf_count_t frames = sf_count_t(samples.size()) / channels;
  EXPECT_EQ(sf_writef_short(f, samples.data(), frames), frames);
  sf_close(f);
}

std::vector<int16_t> read_wav(const std::string &path) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // EXPECT goes on after a failure, and ASSERT cannot be used in a function that returns a value,
  // hence the explicit way out.
  if (f == nullptr) return {};
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<int16_t> s(size_t(info.frames));
  EXPECT_EQ(sf_readf_short(f, s.data(), info.frames), info.frames);
  sf_close(f);
  return s;
}

void write_sound(const std::string &path, const std::vector<float> &interleaved, int channels, int rate, int format) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  const sf_count_t frames = sf_count_t(interleaved.size()) / channels;
  EXPECT_EQ(sf_writef_float(f, interleaved.data(), frames), frames);
  sf_close(f);
}

Sound read_sound(const std::string &path) {
  SF_INFO info{};
  Sound s;
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  if (f == nullptr) return s;
  s.channels = info.channels;
  s.rate = info.samplerate;
  s.format = info.format;
  s.samples.resize(size_t(info.frames) * size_t(info.channels));
  EXPECT_EQ(sf_readf_float(f, s.samples.data(), info.frames), info.frames);
  sf_close(f);
  return s;
}

std::vector<double> white_noise(size_t n, double stddev, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<double> x(n);
  // Box-Muller on the generator's raw words, the same on every platform.
  constexpr double kTwoPi = 6.283185307179586;
  for (size_t i = 0; i < n; i += 2) {
    // The + 1 keeps u1 above 0, where the logarithm would be infinite: a raw 0 gives 1 /
    // 4294967297. Swapping the two draws would change the signal of every seed.
    const double u1 = (double(gen()) + 1.0) / 4294967297.0, u2 = double(gen()) / 4294967296.0;
    const double r = std::sqrt(-2.0 * std::log(u1));
    x[i] = stddev * r * std::cos(kTwoPi * u2);
    if (i + 1 < n) x[i + 1] = stddev * r * std::sin(kTwoPi * u2);
  }
  return x;
}

std::vector<double> sine(size_t n, double hz, double amplitude) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * std::sin(6.283185307179586 * hz * double(i) / 16000.0);
  return x;
}

std::vector<int16_t> to_pcm(const std::vector<double> &x) {
  std::vector<int16_t> s(x.size());
  // Clipping comes before the cast, since int16_t cannot hold more: 40000 becomes 32767. lround
  // takes halves away from zero, so -2.5 gives -3.
  for (size_t i = 0; i < x.size(); ++i) s[i] = int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x[i]))));
  return s;
}

double snr_db(const std::vector<double> &clean, const std::vector<int16_t> &y) {
  double s = 0, e = 0;
  for (size_t i = 0; i < std::min(clean.size(), y.size()); ++i) {
    s += clean[i] * clean[i];
    e += (y[i] - clean[i]) * (y[i] - clean[i]);
  }
  // An error of a tenth of the clean amplitude gives s / e = 100, so 20 dB. A perfect match of a
  // non-silent signal gives infinity.
  return 10.0 * std::log10(s / e);
}

}  // namespace tooltest
