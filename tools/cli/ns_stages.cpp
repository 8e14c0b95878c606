// SPDX-License-Identifier: BSD-3-Clause
// ns_denoise's streaming stages.

#include "ns_stages.h"

#include <algorithm>
#include <limits>

namespace nntool {

// Input is pulled and output is pushed. InputStage asks its source for floats until it can fill a
// block, and ChannelSplitter::read has the shape of such a source once its channel is bound.
// OutputStage takes 16-bit samples, converts the rate if needed and pushes them into the
// ChannelJoiner its channels share. Leftovers wait in per-channel vectors between calls, and both
// open methods must come before the first block.
ChannelSplitter::ChannelSplitter(SoundReader &reader, long chunk_frames)
    : reader_(reader),
      channels_(reader.read_channels()),
      chunk_frames_(chunk_frames),
      chunk_(size_t(chunk_frames) * size_t(channels_)),
      pending_(size_t(channels_)) {}

// A refill happens only when this channel's own queue is empty, and it appends to the queues of
// all channels: L0 R0 L1 R1 gives L0 L1 to channel 0 and R0 R1 to channel 1. The result can be
// shorter than n before the end, so only 0 means the end.
long ChannelSplitter::read(int c, float *out, long n, std::string &error) {
  std::vector<float> &mine = pending_[size_t(c)];
  if (mine.empty() && !done_) {
    const long got = reader_.read(chunk_.data(), chunk_frames_, error);
    if (got < 0) return -1;
    done_ = got == 0;
    for (int k = 0; k < channels_; ++k)
      for (long i = 0; i < got; ++i) pending_[size_t(k)].push_back(chunk_[size_t(i) * size_t(channels_) + size_t(k)]);
  }
  const long take = std::min<long>(n, long(mine.size()));
  std::copy(mine.begin(), mine.begin() + take, out);
  mine.erase(mine.begin(), mine.begin() + take);
  return take;
}

bool InputStage::open(Source source, int file_rate, int stream_rate, long read_frames, std::string &error) {
  source_ = std::move(source);
  chunk_.resize(size_t(read_frames));
  // With equal rates resampler_ stays null, which read_more takes as the sign to pass samples
  // straight through.
  if (file_rate == stream_rate) return true;
  resampler_ = std::make_unique<Resampler>();
  return resampler_->open(file_rate, stream_rate, error);
}

bool InputStage::next_block(int16_t *block, size_t block_size, size_t &real, std::string &error) {
  // One read may yield fewer samples than a block, so this loops. real falls below block_size only
  // after the source has ended: 100 samples left for a block of 160 give real 100 and 60 zeros.
  while (queue_.size() < block_size && !file_done_)
    if (!read_more(error)) return false;
  real = std::min(queue_.size(), block_size);
  std::copy(queue_.begin(), queue_.begin() + std::ptrdiff_t(real), block);
  std::fill(block + real, block + block_size, int16_t{0});
  queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(real));
  return true;
}

bool InputStage::read_more(std::string &error) {
  const long got = source_(chunk_.data(), long(chunk_.size()), error);
  if (got < 0) return false;
  file_frames_ += uint64_t(got);
  // Set before the resampler runs because it is passed on as the end flag. The empty last read
  // therefore still goes through process, and whatever that returns is queued before exhausted()
  // can turn true.
  file_done_ = got == 0;
  const float *samples = chunk_.data();
  long n = got;
  if (resampler_) {
    converted_.clear();
    if (!resampler_->process(chunk_.data(), got, file_done_, converted_, error)) return false;
    samples = converted_.data();
    n = long(converted_.size());
  }
  for (long i = 0; i < n; ++i) queue_.push_back(to_pcm16(samples[i]));
  stream_samples_ += uint64_t(n);
  return true;
}

ChannelJoiner::ChannelJoiner(SoundWriter &writer, int channels) : writer_(writer), pending_(size_t(channels)) {}

bool ChannelJoiner::push(int c, const int16_t *samples, size_t n, std::string &error) {
  std::vector<int16_t> &mine = pending_[size_t(c)];
  mine.insert(mine.end(), samples, samples + n);
  // The shortest queue decides how many whole frames can go out. Queues of 300 and 200 samples
  // write 200 frames, 400 samples in all, and leave 100 waiting in the first.
  size_t ready = std::numeric_limits<size_t>::max();
  for (const auto &p : pending_) ready = std::min(ready, p.size());
  if (ready == 0) return true;
  const size_t channels = pending_.size();
  frames_.resize(ready * channels);
  for (size_t k = 0; k < channels; ++k) {
    for (size_t i = 0; i < ready; ++i) frames_[i * channels + k] = pending_[k][i];
    pending_[k].erase(pending_[k].begin(), pending_[k].begin() + std::ptrdiff_t(ready));
  }
  for (int16_t v : frames_)
    if (v == std::numeric_limits<int16_t>::min() || v == std::numeric_limits<int16_t>::max()) ++full_scale_;
  written_ += frames_.size();
  return writer_.write(frames_.data(), long(ready), error);
}

bool OutputStage::open(ChannelJoiner &joiner, int channel, int stream_rate, int file_rate, std::string &error) {
  joiner_ = &joiner;
  channel_ = channel;
  if (stream_rate == file_rate) return true;
  resampler_ = std::make_unique<Resampler>();
  return resampler_->open(stream_rate, file_rate, error);
}

bool OutputStage::push(const int16_t *samples, size_t n, uint64_t limit, std::string &error) {
  const int16_t *out = samples;
  if (resampler_) {
    floats_.resize(n);
    for (size_t i = 0; i < n; ++i) floats_[i] = samples[i] / kPcm16Scale;
    converted_.clear();
    if (!resampler_->process(floats_.data(), long(n), false, converted_, error)) return false;
    pcm_.resize(converted_.size());
    for (size_t i = 0; i < converted_.size(); ++i) pcm_[i] = to_pcm16(converted_[i]);
    out = pcm_.data();
    n = pcm_.size();
  }
  // limit caps the channel's total since open, not this call. With limit 1000 and 900 written, 160
  // samples are cut to 100. The inner min keeps the unsigned subtraction from wrapping if written_
  // is already past limit.
  const size_t take = size_t(std::min<uint64_t>(n, limit - std::min(limit, written_)));
  if (take > 0 && !joiner_->push(channel_, out, take, error)) return false;
  written_ += take;
  return true;
}

}  // namespace nntool
