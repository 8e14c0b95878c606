// SPDX-License-Identifier: BSD-3-Clause
// Spectrogram rendering: 512-point Hann frames, magnitude in dB relative to a
// full-scale sine, drawn with a perceptual colour ramp.

#include "spectrogram.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "canvas.h"

namespace nntool {
namespace {

// Turns streams of 16-bit samples into spectrogram columns and draws two such signals as one PNG.
// SpectrogramColumns::add() buffers samples, sends each complete frame through column_of() and
// drops what later frames do not need; finish() then handles the tail. next_start_, pending_at_
// and total_ are positions in the whole signal, which ties the buffer to the frames even when
// halve() changes the hop. write_spectrogram_png() expects both signals finished and at the same
// hop, so that one time axis and one dB scale serve both panels.
constexpr int kSize = 512;
constexpr int kBins = kSize / 2 + 1;
constexpr int kMinHop = 128;
constexpr int kMaxColumns = 1200;
constexpr size_t kColumnLimit = 2 * kMaxColumns;  // more columns than this: halve
constexpr double kRangeDb = 90.0;  // colour scale spans the top 90 dB
constexpr double kPi = 3.14159265358979323846;

// Layout of the picture, in pixels.
constexpr int kLeft = 64, kRight = 90, kTop = 26, kGap = 40, kBottom = 44;
constexpr int kPanelHeight = kBins;  // one row per bin
constexpr Rgb kBackground{255, 255, 255};
constexpr Rgb kInk{20, 20, 20};

using Spectrum = std::vector<std::vector<float>>;  // [column][bin], dB

// In-place forward transform; the length must be a power of two. The first loop reorders the
// input, the second combines transforms of length len / 2 into transforms of length len until one
// spans the whole array.
void fft(std::vector<std::complex<double>> &a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    // Adds one to j with its bits in reverse order: for n = 8, j runs 0, 4, 2, 6, 1, 5, 3, 7.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j handles a pair once; a second swap would undo the first.
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2.0 * kPi / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// A full-scale sine gives |X| = 32768 * 512 / 4 under the Hann window.
constexpr double kFullScale = 32768.0 * kSize / 4.0;

std::vector<float> column_of(const int16_t *x, size_t available) {
  std::vector<std::complex<double>> frame(kSize);
  for (int n = 0; n < kSize; ++n) {
    const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * n / kSize);
    // Samples past the end count as zero and x is not read there, so a short last frame is fine.
    frame[size_t(n)] = size_t(n) < available ? w * x[n] : 0.0;
  }
  fft(frame);
  std::vector<float> col(kBins);
  // The small term keeps the logarithm finite: digital silence comes out as -240 dB.
  for (int k = 0; k < kBins; ++k) col[size_t(k)] = float(20.0 * std::log10(std::abs(frame[size_t(k)]) / kFullScale + 1e-12));
  return col;
}

// A viridis-like ramp from dark blue through green to yellow.
Rgb colour(double t) {
  constexpr Rgb kStops[] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
  t = std::clamp(t, 0.0, 1.0) * 4.0;
  // Capped at 3 so that t = 1 blends fully to the last stop instead of reading past it. For t =
  // 0.6 the scaled value is 2.4, which is 40% of the way from stop 2 to stop 3.
  const int i = std::min(3, int(t));
  const double f = t - i;
  auto mix = [f](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * f)); };
  return {mix(kStops[i].r, kStops[i + 1].r), mix(kStops[i].g, kStops[i + 1].g),
          mix(kStops[i].b, kStops[i + 1].b)};
}

std::string number(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void draw_panel(Canvas &cv, const Spectrum &s, int top, double db_top, const std::string &title,
                int rate) {
  const int w = int(s.size());
  // Bin 0 goes to the bottom row. db_top - kRangeDb maps to 0 and db_top to 1; quieter values are
  // clamped to the darkest colour.
  for (int c = 0; c < w; ++c)
    for (int k = 0; k < kBins; ++k)
      cv.set(kLeft + c, top + kPanelHeight - 1 - k, colour((s[c][k] - (db_top - kRangeDb)) / kRangeDb));
  cv.outline_rect(kLeft - 1, top - 1, kLeft + w + 1, top + kPanelHeight + 1, 1, kInk);
  cv.text(kLeft, top - 18, title, kInk, 2);

  // Frequency axis: a tick every kHz.
  const double nyquist_khz = rate / 2000.0;
  // Keeps the labels apart: a rate of 48000 has 24 kHz to show and steps by 4, 16000 steps by 2,
  // and 8000 by 1.
  const int step = nyquist_khz > 12 ? 4 : nyquist_khz > 6 ? 2 : 1;
  for (int khz = 0; khz <= int(nyquist_khz); khz += step) {
    const int y = top + kPanelHeight - 1 - int(std::lround(khz / nyquist_khz * (kBins - 1)));
    cv.fill_rect(kLeft - 5, y, kLeft - 1, y + 1, kInk);
    const std::string label = std::to_string(khz);
    cv.text(kLeft - 8 - Canvas::text_width(label), y - 3, label, kInk);
  }
  cv.text(4, top + kPanelHeight / 2 - 10, "freq.", kInk);
  cv.text(4, top + kPanelHeight / 2 + 2, "(kHz)", kInk);
}

}  // namespace

// The division rounds up: 480000 samples give a hop of 400 and 1200 columns. Up to 153600 samples
// the hop stays at kMinHop.
SpectrogramColumns::SpectrogramColumns(uint64_t expected_samples)
    : hop_(std::max<int>(kMinHop, int((expected_samples + kMaxColumns - 1) / kMaxColumns))) {}

void SpectrogramColumns::add(const int16_t *x, size_t n) {
  pending_.insert(pending_.end(), x, x + n);
  total_ += n;
  // add_column() advances next_start_ and may double the hop, so the condition is tested afresh
  // for each frame.
  while (next_start_ + kSize <= total_) {
    add_column(pending_.data() + (next_start_ - pending_at_), kSize);
  }
  // Keep only what the next column needs (nothing, when the hop outruns a frame).
  const uint64_t keep_from = std::min(next_start_, total_);
  // With a hop longer than a frame, next_start_ can lie beyond the samples received; limiting
  // keep_from to total_ keeps the erase within the buffer.
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(keep_from - pending_at_));
  pending_at_ = keep_from;
}

void SpectrogramColumns::finish() {
  // An empty signal still gets one column, of silence, so there is something to draw.
  while (next_start_ < total_ || columns_.empty()) {
    const uint64_t at = std::min(next_start_, total_);
    add_column(pending_.data() + (at - pending_at_), size_t(total_ - at));
  }
  // No add() may follow: pending_at_ is left as it was and would no longer match the emptied
  // buffer.
  pending_.clear();
}

void SpectrogramColumns::add_column(const int16_t *frame, size_t available) {
  columns_.push_back(column_of(frame, available));
  next_start_ += uint64_t(hop_);
  if (columns_.size() == kColumnLimit) halve();
}

void SpectrogramColumns::halve() {
  // Column c starts at c * hop: the even ones are the columns of twice the hop.
  for (size_t c = 1; c < columns_.size() / 2; ++c) columns_[c] = std::move(columns_[2 * c]);
  columns_.resize(columns_.size() / 2);
  hop_ *= 2;
  // Half the columns at twice the hop end at the same sample, so the stream goes on without a gap:
  // 2400 * 400 = 1200 * 800. This relies on kColumnLimit being even.
  next_start_ = uint64_t(columns_.size()) * uint64_t(hop_);
}

bool write_spectrogram_png(const std::string &path, const SpectrogramColumns &input,
                           const SpectrogramColumns &output, int rate, std::string &error) {
  // Columns are placed by index, so the same x means the same time in both panels only if the hops
  // agree.
  if (input.hop() != output.hop()) {
    error = "spectrogram: the two signals differ in length";
    return false;
  }
  const int hop = input.hop();
  const Spectrum &in = input.columns(), &out = output.columns();
  float peak = -1000.0f;
  for (const Spectrum *s : {&in, &out})
    for (const auto &col : *s)
      for (float v : col) peak = std::max(peak, v);
  // Rounded up to a multiple of 10 so that the scale's labels are round numbers: a peak of -27 dB
  // gives -20.
  const double db_top = std::ceil(peak / 10.0) * 10.0;

  const int columns = int(std::max(in.size(), out.size()));
  const int width = kLeft + columns + kRight;
  const int height = kTop + 2 * kPanelHeight + kGap + kBottom;
  Canvas cv(width, height, kBackground);
  draw_panel(cv, in, kTop, db_top, "input", rate);
  const int lower = kTop + kPanelHeight + kGap;
  draw_panel(cv, out, lower, db_top, "denoised output", rate);

  // Time axis under the lower panel, about one tick per 100 pixels.
  const double seconds_per_column = double(hop) / rate;
  const double span = columns * seconds_per_column;
  // The largest listed step not above this is taken: 1200 columns over 30 s give 30 / 12 = 2.5 and
  // so a tick every 2 s. The max avoids dividing by zero below 100 columns.
  const double raw_step = span / std::max(1, columns / 100);
  const double nice[] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 30, 60, 120, 300, 600};
  double step = nice[0];
  for (double n : nice)
    if (n <= raw_step) step = n;
  const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
  const int axis_y = lower + kPanelHeight + 1;
  // The small margin keeps the last tick when repeated addition of a step such as 0.1 lands just
  // past span.
  for (double t = 0; t <= span + 1e-9; t += step) {
    const int x = kLeft + int(std::lround(t / seconds_per_column));
    cv.fill_rect(x, axis_y, x + 1, axis_y + 5, kInk);
    const std::string label = number(t, decimals);
    cv.text(x - Canvas::text_width(label) / 2, axis_y + 8, label, kInk);
  }
  const std::string time_label = "time (s)";
  cv.text(kLeft + columns / 2 - Canvas::text_width(time_label) / 2, axis_y + 24, time_label, kInk);

  // Colour scale on the right, spanning both panels.
  const int bar_x = kLeft + columns + 16, bar_w = 14;
  const int bar_top = kTop, bar_bottom = lower + kPanelHeight;
  for (int y = bar_top; y < bar_bottom; ++y)
    cv.fill_rect(bar_x, y, bar_x + bar_w, y + 1, colour(double(bar_bottom - 1 - y) / (bar_bottom - bar_top - 1)));
  cv.outline_rect(bar_x - 1, bar_top - 1, bar_x + bar_w + 1, bar_bottom + 1, 1, kInk);
  // Ten labels 10 dB apart cover exactly kRangeDb; the 9 and the 10.0 must change along with it.
  for (int i = 0; i <= 9; ++i) {
    const double db = db_top - kRangeDb + i * 10.0;
    const int y = bar_bottom - 1 - int(std::lround(i / 9.0 * (bar_bottom - bar_top - 1)));
    cv.fill_rect(bar_x + bar_w + 1, y, bar_x + bar_w + 5, y + 1, kInk);
    cv.text(bar_x + bar_w + 8, y - 3, number(db, 0), kInk);
  }
  cv.text(bar_x, bar_top - 12, "dB", kInk);
  return cv.write_png(path, error);
}

}  // namespace nntool
