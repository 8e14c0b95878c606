/* SPDX-License-Identifier: BSD-3-Clause */
// Progress of a long run on standard error: on a terminal a bar with the
// time elapsed and an estimate of the time left, rewritten in place;
// elsewhere (a log, a pipe) one line every few seconds, so that a log shows
// that the run goes on without filling up with a bar's redraws.
#ifndef NN_TOOLS_PROGRESS_H
#define NN_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace nntool {

enum class ProgressMode { kAuto, kBar, kLines, kNone };

// "auto", "bar", "lines", "none"; false for anything else.
bool parse_progress_mode(const std::string &name, ProgressMode &mode);

// Seconds between two progress lines by default.
constexpr double kProgressLineSeconds = 5.0;

class Progress {
 public:
  // total: steps of the whole run. kAuto becomes a bar on a terminal (for
  // runs of at least min_bar_steps) and lines otherwise.
  Progress(std::string tool, ProgressMode mode, uint64_t total, double line_seconds = kProgressLineSeconds,
           uint64_t min_bar_steps = 0);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  void update(uint64_t done);
  // The run is over: a bar is drawn full and its line ended; a run that
  // printed lines (or asked for them) ends with a last one.
  void finish();

 private:
  void draw_bar(uint64_t done, double elapsed);
  void print_line(uint64_t done, double elapsed);

  std::string tool_;
  ProgressMode mode_;  // kBar, kLines or kNone once resolved
  bool lines_asked_;
  uint64_t total_;
  double line_seconds_;
  std::chrono::steady_clock::time_point start_;
  double next_line_;
  int last_bar_percent_ = -1;
  uint64_t last_line_done_ = 0;
  bool bar_open_ = false, printed_ = false, finished_ = false;
};

// "0:07", "12:34", "1:02:03".
std::string clock_text(double seconds);

}  // namespace nntool

#endif  // NN_TOOLS_PROGRESS_H
