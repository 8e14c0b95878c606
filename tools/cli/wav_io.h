/* SPDX-License-Identifier: BSD-3-Clause */
// Sound files through libsndfile: any format it reads comes in as mono
// samples, and 16-bit mono goes out, sample by sample in blocks, so a tool
// holds only a block of audio at a time.
#ifndef NN_TOOLS_WAV_IO_H
#define NN_TOOLS_WAV_IO_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

// What to make of a file with more than one channel.
struct ChannelChoice {
  int channel = 0;   // 1-based channel to keep; 0 = none chosen
  bool mix = false;  // average all channels
};

// Full scale of the 16-bit samples: a float sample x in [-1, 1) is x * 32768.
constexpr float kPcm16Scale = 32768.0f;

// Rounds to the nearest 16-bit value, clipping at full scale.
int16_t to_pcm16(float x);

// A whole mono 16-bit signal, for the small helper tools.
struct Pcm {
  std::vector<int16_t> samples;
  int rate = 16000;
};

// Reads a whole mono file of any format libsndfile reads, as 16-bit.
bool read_wav(const std::string &path, Pcm &pcm, std::string &error);
// Writes a mono 16-bit PCM WAV.
bool write_wav(const std::string &path, const Pcm &pcm, std::string &error);

class SoundReader {
 public:
  SoundReader() = default;
  ~SoundReader();
  SoundReader(const SoundReader &) = delete;
  SoundReader &operator=(const SoundReader &) = delete;

  // Opens path. Fails with one line naming what was found when the file is
  // not a sound file, holds no samples, or holds several channels and
  // choice says neither which one nor to mix.
  bool open(const std::string &path, const ChannelChoice &choice, std::string &error);
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // The libsndfile format word (container | encoding).
  int format() const { return format_; }
  // Frames the file announces (the length of the mono stream).
  int64_t frames() const { return frames_; }
  // "FLAC, 24-bit PCM, 2 channels, 44100 Hz"
  std::string description() const;

  // Reads up to n mono samples in [-1, 1) (16-bit files exactly q / 32768).
  // Returns how many were read, 0 at the end, -1 on a read error.
  long read(float *mono, long n, std::string &error);

 private:
  SNDFILE *file_ = nullptr;
  std::string path_;
  int rate_ = 0, channels_ = 0, format_ = 0;
  int64_t frames_ = 0;
  ChannelChoice choice_;
  std::vector<float> interleaved_;
};

class SoundWriter {
 public:
  SoundWriter() = default;
  ~SoundWriter();
  SoundWriter(const SoundWriter &) = delete;
  SoundWriter &operator=(const SoundWriter &) = delete;

  // Mono 16-bit PCM WAV.
  static constexpr int kDefaultFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // Creates path (normally an OutputFile's temporary) for mono audio in the
  // given libsndfile format; fails when that container cannot hold it.
  bool open(const std::string &path, int format, int rate, std::string &error);
  bool write(const int16_t *samples, long n, std::string &error);
  bool close(std::string &error);

 private:
  SNDFILE *file_ = nullptr;
  std::string path_;
};

}  // namespace nntool

#endif  // NN_TOOLS_WAV_IO_H
