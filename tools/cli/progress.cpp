// SPDX-License-Identifier: BSD-3-Clause
// Progress bar and progress lines.

#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace nntool {
namespace {

// Turns step counts into progress output on standard error. The constructor settles kAuto into a
// bar, lines or silence; update() then decides by elapsed time, and for the bar also by a changed
// percentage, whether output is due, and leaves the writing to draw_bar() or print_line(). Both
// modes share start_ and next_line_, the elapsed time at which output is next due. finish() writes
// the closing state once, and later calls to update() or finish() do nothing.
constexpr int kBarWidth = 40;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What is left at the pace so far; unknown (negative) before any step.
double seconds_left(uint64_t done, uint64_t total, double elapsed) {
  // Mean time per step times the steps left: 30 of 120 steps in 10 s give 10 * 90 / 30 = 30 s.
  return done == 0 ? -1.0 : elapsed * double(total - done) / double(done);
}

// Rounds down, so 100 shows only when done reaches total: 199 of 200 gives 99. A run of no steps
// counts as complete, which also avoids a division by zero.
unsigned percent(uint64_t done, uint64_t total) { return total == 0 ? 100u : unsigned(done * 100 / total); }

}  // namespace

bool parse_progress_mode(const std::string &name, ProgressMode &mode) {
  if (name == "auto") mode = ProgressMode::kAuto;
  else if (name == "bar") mode = ProgressMode::kBar;
  else if (name == "lines") mode = ProgressMode::kLines;
  else if (name == "none") mode = ProgressMode::kNone;
  else return false;
  return true;
}

std::string clock_text(double seconds) {
  // Rounds before splitting into fields, so that 59.6 s becomes 60 and prints as 1:00, not 0:60.
  const long s = std::lround(std::max(0.0, seconds));
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

Progress::Progress(std::string tool, ProgressMode mode, uint64_t total, double line_seconds, uint64_t min_bar_steps)
    : tool_(std::move(tool)),
      mode_(mode),
      lines_asked_(mode == ProgressMode::kLines),
      total_(total),
      line_seconds_(line_seconds),
      start_(std::chrono::steady_clock::now()),
      next_line_(line_seconds) {
  if (mode_ == ProgressMode::kAuto) {
    if (!isatty(STDERR_FILENO)) mode_ = ProgressMode::kLines;
    else mode_ = total >= min_bar_steps ? ProgressMode::kBar : ProgressMode::kNone;
  }
}

Progress::~Progress() {
  // A run that fails leaves the bar's line ended, so that its message starts a line of its own.
  if (bar_open_) std::fputs("\n", stderr);
}

void Progress::update(uint64_t done) {
  if (mode_ == ProgressMode::kNone || finished_) return;
  // The unsigned total - done in seconds_left() would wrap around, and the bar would outgrow its
  // width, if done passed total_.
  done = std::min(done, total_);
  const double elapsed = seconds_since(start_);
  if (mode_ == ProgressMode::kBar) {
    // Redrawn when the figure changes, and at least every second for the clocks.
    const int p = int(percent(done, total_));
    // last_bar_percent_ starts at -1, so the first update draws at once.
    if (p != last_bar_percent_ || elapsed >= next_line_) {
      draw_bar(done, elapsed);
      last_bar_percent_ = p;
      next_line_ = elapsed + 1.0;
    }
    return;
  }
  if (elapsed >= next_line_) {
    print_line(done, elapsed);
    // Counted from this line, not from when it was due, so a long gap between updates is followed
    // by one line and not a burst.
    next_line_ = elapsed + line_seconds_;
  }
}

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  const double elapsed = seconds_since(start_);
  if (mode_ == ProgressMode::kBar) {
    draw_bar(total_, elapsed);
    std::fputs("\n", stderr);
    // Keeps the destructor from ending the line a second time.
    bar_open_ = false;
  } else if (mode_ == ProgressMode::kLines && (printed_ || lines_asked_) && last_line_done_ < total_) {
    // A kAuto run that ended before its first line was due stays silent, and a 100% line already
    // printed is not repeated.
    print_line(total_, elapsed);
  }
  std::fflush(stderr);
}

void Progress::draw_bar(uint64_t done, double elapsed) {
  const int filled = total_ == 0 ? kBarWidth : int(done * kBarWidth / total_);
  const double left = seconds_left(done, total_, elapsed);
  // The carriage return rewrites the line in place; the trailing space wipes the character left
  // over when a time gets one shorter, as from 10:00 to 9:59.
  std::fprintf(stderr, "\r[%s%s] %3u%% %s elapsed, ETA %s ", std::string(size_t(filled), '#').c_str(),
               std::string(size_t(kBarWidth - filled), ' ').c_str(), percent(done, total_),
               clock_text(elapsed).c_str(), left < 0 ? "-:--" : clock_text(left).c_str());
  std::fflush(stderr);
  bar_open_ = true;
}

void Progress::print_line(uint64_t done, double elapsed) {
  const double left = seconds_left(done, total_, elapsed);
  if (done >= total_)
    std::fprintf(stderr, "%s: 100%% done, %s elapsed\n", tool_.c_str(), clock_text(elapsed).c_str());
  else
    std::fprintf(stderr, "%s: %u%% done, %s elapsed, about %s left\n", tool_.c_str(), percent(done, total_),
                 clock_text(elapsed).c_str(), left < 0 ? "?" : clock_text(left).c_str());
  std::fflush(stderr);
  printed_ = true;
  last_line_done_ = done;
}

}  // namespace nntool
