/* SPDX-License-Identifier: BSD-3-Clause */
// Sound files through libsndfile: any format it reads comes in as mono
// samples (or every channel, when asked to keep them), and 16-bit samples go
// out, in blocks, so a tool holds only a block of audio at a time.
#ifndef NN_TOOLS_WAV_IO_H
#define NN_TOOLS_WAV_IO_H

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

// What to make of a file with more than one channel.
struct ChannelChoice {
  int channel = 0;    // 1-based channel to keep; 0 = none chosen
  bool mix = false;   // average all channels
  bool keep = false;  // keep every channel (read gives whole frames)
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
  // choice says neither which one, nor to mix, nor to keep them.
  bool open(const std::string &path, const ChannelChoice &choice, std::string &error);
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // Values per frame that read gives: every channel when kept, else 1.
  int read_channels() const { return choice_.keep ? channels_ : 1; }
  // Non-empty when the file is shorter than its header says (a WAV cut
  // short): both lengths. libsndfile reads what is there.
  const std::string &warning() const { return warning_; }
  // The libsndfile format word (container | encoding).
  int format() const { return format_; }
  // Frames the file announces (the length of the mono stream).
  int64_t frames() const { return frames_; }
  // "FLAC, 24-bit PCM, 2 channels, 44100 Hz"
  std::string description() const;

  // Reads up to n frames of read_channels() samples in [-1, 1), interleaved
  // (16-bit files exactly q / 32768). Returns how many frames were read, 0
  // at the end, -1 on a read error.
  long read(float *frames, long n, std::string &error);

 private:
  SNDFILE *file_ = nullptr;
  std::string path_;
  int rate_ = 0, channels_ = 0, format_ = 0;
  int64_t frames_ = 0;
  ChannelChoice choice_;
  std::string warning_;
  std::vector<float> interleaved_;
};

class SoundWriter {
 public:
  SoundWriter() = default;
  ~SoundWriter();
  SoundWriter(const SoundWriter &) = delete;
  SoundWriter &operator=(const SoundWriter &) = delete;

  // 16-bit PCM WAV.
  static constexpr int kDefaultFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // Creates path (normally an OutputFile's temporary) for audio in the given
  // libsndfile format; fails when that container cannot hold it. Messages
  // name the file shown_as (the destination), or path when empty.
  bool open(const std::string &path, int format, int rate, std::string &error, int channels = 1,
            const std::string &shown_as = "");
  // Writes n frames of interleaved samples.
  bool write(const int16_t *frames, long n, std::string &error);
  bool close(std::string &error);

 private:
  SNDFILE *file_ = nullptr;
  std::string path_;
};

// Data bytes a WAV file's header announces, and the bytes of one frame, from
// its RIFF chunks; false when path is no RIFF WAVE file or announces no
// length (0 or 0xFFFFFFFF, as a stream written on the fly does).
bool wav_declared_data(const std::string &path, uint64_t &data_bytes, uint32_t &frame_bytes);

}  // namespace nntool

#endif  // NN_TOOLS_WAV_IO_H
