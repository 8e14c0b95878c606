// SPDX-License-Identifier: BSD-3-Clause
// How an ns_denoise run shows itself: progress off a terminal and on one,
// --quiet, the clipping and short-file warnings, --help, and what a run
// stopped by a signal leaves behind (nothing).

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool_run.h"

namespace {

using tooltest::run_tool;

constexpr size_t kRate = 16000;

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Off a terminal, progress comes as lines, here one per block: the percentage
// rises to a last line at 100%, each with the time elapsed and, before the
// end, an estimate of what is left. The summary line is on standard output.
TEST(NsDenoiseRun, ProgressLinesOffATerminal) {
  const std::string dir = tooltest::fresh_dir("progress_lines");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(2 * kRate, 2000.0, 1)));
  const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--progress", "lines",
                                       "--progress-every", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 10u) << r.err;  // 32 blocks
  const std::regex running(R"(ns_denoise: (\d+)% done, \d+:\d\d elapsed, about \d+:\d\d left)");
  unsigned last = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, running)) << lines[i];
    const unsigned p = unsigned(std::stoul(m[1]));
    EXPECT_GE(p, last) << lines[i];
    EXPECT_LT(p, 100u) << lines[i];
    last = p;
  }
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(ns_denoise: 100% done, \d+:\d\d elapsed)"))) << lines.back();
  EXPECT_NE(r.out.find("ns_denoise: 32 blocks"), std::string::npos) << r.out;

  // By default a run shorter than the line interval prints none; --quiet
  // drops the summary too, --progress none only the progress.
  struct Quiet {
    std::vector<std::string> flags;
    bool summary;
  };
  for (const Quiet &q : {Quiet{{}, true}, Quiet{{"--progress", "none"}, true}, Quiet{{"--quiet"}, false}}) {
    std::vector<std::string> args = {dir + "/in.wav", dir + "/out.wav"};
    args.insert(args.end(), q.flags.begin(), q.flags.end());
    const auto quiet = run_tool(NS_DENOISE, args);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find("ns_denoise: 32 blocks") != std::string::npos, q.summary) << quiet.out;
  }
  EXPECT_EQ(run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--quiet", "--progress", "lines"}).status, 2);
}

// On a terminal (script(1) gives the tool one) the bar shows the time
// elapsed and the estimate of what is left.
TEST(NsDenoiseRun, ProgressBarOnATerminal) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) not installed";
  const std::string dir = tooltest::fresh_dir("progress_bar");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(6 * kRate, 2000.0, 2)));
  const std::string command = std::string(NS_DENOISE) + " " + dir + "/in.wav " + dir + "/out.wav";
  const auto r = run_tool("script", {"-qec", command, dir + "/typescript"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[#{40}\] 100% \d+:\d\d elapsed, ETA \d+:\d\d)"))) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\[#* +\] +\d+% )"))) << r.out;  // a bar not yet full
}

int count_full_scale(const std::vector<int16_t> &v) {
  int n = 0;
  for (int16_t s : v) n += s == -32768 || s == 32767;
  return n;
}

// Output samples at full scale are counted in a warning, the count of those
// in OUT; a run that stays below full scale warns of nothing.
TEST(NsDenoiseRun, ClippingIsCountedInAWarning) {
  const std::string dir = tooltest::fresh_dir("clipping");
  struct Case {
    const char *name;
    std::vector<int16_t> in;
    bool clips;
  };
  std::vector<int16_t> square(kRate);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 40) % 2 ? int16_t(32767) : int16_t(-32768);
  const Case cases[] = {{"full_scale_square", square, true},
                        {"moderate_noise", tooltest::to_pcm(tooltest::white_noise(kRate, 3000.0, 5)), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tooltest::write_wav(dir + "/in.wav", c.in);
    const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--strength", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const int full = count_full_scale(tooltest::read_wav(dir + "/out.wav"));
    if (!c.clips) {
      EXPECT_EQ(full, 0);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_GT(full, 1000);
    EXPECT_NE(r.err.find("ns_denoise: warning: " + std::to_string(full) + " of 16000 output samples are at full "
                         "scale (-32768 or 32767): clipped"),
              std::string::npos)
        << r.err;
  }
}

// A WAV whose header promises more samples than the file holds: processed as
// far as it goes, with a warning naming both lengths. A WAV written as a
// stream (length 0xFFFFFFFF, never filled in) is no such case.
TEST(NsDenoiseRun, WavCutShortIsProcessedWithAWarning) {
  const std::string dir = tooltest::fresh_dir("short_wav");
  tooltest::write_wav(dir + "/full.wav", tooltest::to_pcm(tooltest::white_noise(kRate, 2000.0, 6)));
  constexpr size_t kHeader = 44, kKeptSamples = 4000;
  std::string bytes;
  {
    std::ifstream in(dir + "/full.wav", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(bytes.substr(36, 4), "data");
  tooltest::write_text(dir + "/short.wav", bytes.substr(0, kHeader + 2 * kKeptSamples));
  std::string stream = bytes;
  stream.replace(40, 4, "\xff\xff\xff\xff");
  tooltest::write_text(dir + "/stream.wav", stream);

  const auto r = run_tool(NS_DENOISE, {dir + "/short.wav", dir + "/out.wav"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("ns_denoise: warning: " + dir + "/short.wav: the header promises 16000 samples (1.000 s), "
                       "the file holds 4000 (0.250 s)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(tooltest::read_wav(dir + "/out.wav").size(), kKeptSamples);
  const auto s = run_tool(NS_DENOISE, {dir + "/stream.wav", dir + "/out.wav"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(tooltest::read_wav(dir + "/out.wav").size(), kRate);
}

// --help names the installed documentation and example models, the format
// by extension, and what a stopped run leaves.
TEST(NsDenoiseRun, HelpNamesInstalledPathsAndWhatARunLeaves) {
  const auto h = run_tool(NS_DENOISE, {"--help"});
  ASSERT_EQ(h.status, 0);
  for (const char *text : {"/usr/share/doc/libtavimor-nn-dev/", "models.md", "/usr/share/tavimor-nn/models/",
                           "--channels", "--threads", "--progress", "--quiet", "wav, flac, ogg",
                           "A crash (or SIGKILL) may leave one behind."})
    EXPECT_NE(h.out.find(text), std::string::npos) << text;
}

bool has_partial_file(const std::string &dir) {
  for (const std::string &name : tooltest::list_dir(dir))
    if (name.find(".part") != std::string::npos) return true;
  return false;
}

// A run stopped by SIGINT, SIGTERM or SIGHUP while it writes removes its
// temporary output file and dies of the signal; OUT never appears.
TEST(NsDenoiseRun, StoppingSignalsRemoveThePartialOutput) {
  const std::string dir = tooltest::fresh_dir("signals");
  // Long enough (two minutes at 48 kHz, resampled both ways) to be caught
  // running on any machine.
  tooltest::write_sound(dir + "/in.wav", std::vector<float>(size_t(48000) * 120, 0.01f), 1, 48000,
                        SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string out = dir + "/out.wav", spec = dir + "/s.png";
    const pid_t pid = tooltest::start_tool(NS_DENOISE, {dir + "/in.wav", out, "--spectrogram", spec}, sig);
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(tooltest::wait_until_running(pid, [&] { return has_partial_file(dir); }))
        << "the tool ended (or took 60 s) before it could be stopped";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well into the blocks
    ASSERT_EQ(kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(tooltest::list_dir(dir), std::vector<std::string>{"in.wav"});
  }
}

}  // namespace
