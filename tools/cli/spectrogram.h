/* SPDX-License-Identifier: BSD-3-Clause */
// Input-over-output spectrogram picture of a denoising run, accumulated
// column by column while the audio streams through, at a bounded width.
#ifndef NN_TOOLS_SPECTROGRAM_H
#define NN_TOOLS_SPECTROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

// The columns of one signal's spectrogram: 512-point Hann frames every hop
// samples, magnitude in dB relative to a full-scale sine.
class SpectrogramColumns {
 public:
  // The hop is chosen so that expected_samples give at most about 1200
  // columns; should the signal run longer, every other column is dropped
  // and the hop doubled, so the width stays bounded anyway.
  explicit SpectrogramColumns(uint64_t expected_samples);
  void add(const int16_t *x, size_t n);
  // Computes the last columns, zero-padded past the end.
  void finish();
  int hop() const { return hop_; }
  const std::vector<std::vector<float>> &columns() const { return columns_; }

 private:
  void add_column(const int16_t *frame, size_t available);
  void halve();

  int hop_;
  uint64_t next_start_ = 0;  // sample index where the next column starts
  uint64_t pending_at_ = 0;  // sample index of pending_[0]
  uint64_t total_ = 0;
  std::vector<int16_t> pending_;
  std::vector<std::vector<float>> columns_;  // [column][bin]
};

// Writes a PNG with the spectrogram of the input above that of the output,
// with time and frequency axes and a colour scale in dB (full scale = 0 dB).
bool write_spectrogram_png(const std::string &path, const SpectrogramColumns &input,
                           const SpectrogramColumns &output, int rate, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_SPECTROGRAM_H
