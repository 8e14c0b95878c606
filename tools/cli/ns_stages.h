/* SPDX-License-Identifier: BSD-3-Clause */
// The stages ns_denoise streams a sound file through, one set per channel
// stream: the file's frames split by channel, each channel brought to the
// suppressor's 16 kHz 16-bit blocks, and the suppressor's output brought
// back to the file's rate and joined into whole frames again. Every stage
// holds only a chunk of audio, so memory does not grow with the file.
#ifndef NN_TOOLS_NS_STAGES_H
#define NN_TOOLS_NS_STAGES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "resampler.h"
#include "wav_io.h"

namespace nntool {

// Hands out the reader's frames channel by channel: a channel that has used
// up what was read makes the next chunk be read for all. The streams run in
// step, so no channel runs more than a chunk ahead of another.
class ChannelSplitter {
 public:
  ChannelSplitter(SoundReader &reader, long chunk_frames);
  int channels() const { return channels_; }
  // Up to n samples of channel c; 0 at the end of the file, -1 on a read error.
  long read(int c, float *out, long n, std::string &error);

 private:
  SoundReader &reader_;
  int channels_;
  long chunk_frames_;
  std::vector<float> chunk_;
  std::vector<std::vector<float>> pending_;
  bool done_ = false;
};

// One channel at the suppressor's rate as 16-bit blocks; silence once the
// file is used up.
class InputStage {
 public:
  using Source = std::function<long(float *, long, std::string &)>;
  bool open(Source source, int file_rate, int stream_rate, long read_frames, std::string &error);
  // Fills block (block_size samples); real receives how many come from the file.
  bool next_block(int16_t *block, size_t block_size, size_t &real, std::string &error);
  bool exhausted() const { return file_done_ && queue_.empty(); }
  uint64_t file_frames() const { return file_frames_; }      // at the file's rate
  uint64_t stream_samples() const { return stream_samples_; }  // at the suppressor's rate

 private:
  bool read_more(std::string &error);

  Source source_;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> chunk_, converted_;
  std::vector<int16_t> queue_;
  bool file_done_ = false;
  uint64_t file_frames_ = 0, stream_samples_ = 0;
};

// Gathers each channel's output and writes whole frames as soon as every
// channel has given its sample of them; counts the samples at full scale.
class ChannelJoiner {
 public:
  ChannelJoiner(SoundWriter &writer, int channels);
  bool push(int c, const int16_t *samples, size_t n, std::string &error);
  uint64_t samples_written() const { return written_; }
  // Samples written at -32768 or 32767: clipped, or at the limit.
  uint64_t full_scale() const { return full_scale_; }

 private:
  SoundWriter &writer_;
  std::vector<std::vector<int16_t>> pending_;
  std::vector<int16_t> frames_;
  uint64_t written_ = 0, full_scale_ = 0;
};

// One channel's output, latency already dropped, back at the file's rate,
// never more samples than the file had.
class OutputStage {
 public:
  bool open(ChannelJoiner &joiner, int channel, int stream_rate, int file_rate, std::string &error);
  bool push(const int16_t *samples, size_t n, uint64_t limit, std::string &error);
  uint64_t written() const { return written_; }

 private:
  ChannelJoiner *joiner_ = nullptr;
  int channel_ = 0;
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> floats_, converted_;
  std::vector<int16_t> pcm_;
  uint64_t written_ = 0;
};

}  // namespace nntool

#endif  // NN_TOOLS_NS_STAGES_H
