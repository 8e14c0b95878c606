// SPDX-License-Identifier: BSD-3-Clause
// Sound file reading and writing with libsndfile.

#include "wav_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace nntool {
namespace {

// Reads sound files as float frames and writes 16-bit samples, both through libsndfile.
// SoundReader::open() checks the path, the contents and the channel choice and sizes the buffer
// that read() fills block by block, so read() needs a successful open() first. SoundWriter goes
// through open(), write() and close(); errors in finishing the file show only in close(), as the
// destructor drops them. wav_declared_data() parses the RIFF chunks itself, to let the reader
// compare the length a header claims with what libsndfile found. read_wav() and write_wav() run
// these steps for a whole signal in memory.
constexpr long kReadChunk = 4096;  // frames converted per libsndfile call
constexpr uint32_t kUnknownLength = 0xFFFFFFFFu;  // a WAV written as a stream, length never filled in
constexpr uint32_t kBlockAlignOffset = 12;        // of nBlockAlign in the fmt chunk

uint32_t little_endian(const unsigned char *p, int bytes) {
  uint32_t v = 0;
  // Starts at the last byte, the most significant: the bytes 0x10 0x02 give 0x0210 = 528. More
  // than four bytes would not fit in v.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string seconds_text(uint64_t frames, int rate) {
  char s[32];
  std::snprintf(s, sizeof s, "%.3f s", double(frames) / rate);
  return s;
}

std::string subtype_name(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8: return "8-bit signed PCM";
    case SF_FORMAT_PCM_U8: return "8-bit unsigned PCM";
    case SF_FORMAT_PCM_16: return "16-bit PCM";
    case SF_FORMAT_PCM_24: return "24-bit PCM";
    case SF_FORMAT_PCM_32: return "32-bit PCM";
    case SF_FORMAT_FLOAT: return "32-bit float";
    case SF_FORMAT_DOUBLE: return "64-bit float";
    case SF_FORMAT_ULAW: return "u-law";
    case SF_FORMAT_ALAW: return "A-law";
    case SF_FORMAT_IMA_ADPCM: return "IMA ADPCM";
    case SF_FORMAT_MS_ADPCM: return "MS ADPCM";
    case SF_FORMAT_GSM610: return "GSM 6.10";
    case SF_FORMAT_VORBIS: return "Vorbis";
    case SF_FORMAT_OPUS: return "Opus";
    default: return "another encoding";
  }
}

std::string container_name(int format) {
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  // sf_command returns nonzero when it fails; the fallback is a word that still reads well in the
  // messages built from it.
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) != 0 || info.name == nullptr)
    return "sound";
  // "WAV (Microsoft)" -> "WAV"
  const std::string name = info.name;
  // Without a space, find gives npos and substr keeps the whole name.
  return name.substr(0, name.find(' '));
}

}  // namespace

int16_t to_pcm16(float x) {
  const float q = std::nearbyint(x * kPcm16Scale);
  // Clamped before the cast, because converting an out-of-range float to an integer is undefined.
  // fmin returns its other operand for a NaN, so a NaN becomes 32767.
  return int16_t(std::fmax(-32768.0f, std::fmin(32767.0f, q)));
}

SoundReader::~SoundReader() {
  if (file_ != nullptr) sf_close(file_);
}

bool SoundReader::open(const std::string &path, const ChannelChoice &choice, std::string &error) {
  path_ = path;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    error = path + ": no such file";
    return false;
  }
  // Only a regular file has a size that means anything here, so that is tested first; a pipe goes
  // straight on to libsndfile.
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0) {
    error = path + ": empty file (0 bytes)";
    return false;
  }
  SF_INFO info{};
  file_ = sf_open(path.c_str(), SFM_READ, &info);
  if (file_ == nullptr) {
    error = path + ": not a readable sound file (" + sf_strerror(nullptr) + ")";
    return false;
  }
  rate_ = info.samplerate;
  channels_ = info.channels;
  format_ = info.format;
  frames_ = info.frames;
  choice_ = choice;
  // On this and the later failures file_ stays open and the destructor closes it.
  if (frames_ <= 0) {
    error = path + ": found a " + container_name(format_) + " with no samples";
    return false;
  }
  // Channels count from 1 and 0 means none was named, so 0 passes here and is dealt with by the
  // next check.
  if (choice.channel > channels_) {
    error = path + ": --channel " + std::to_string(choice.channel) + ", but the file has " +
            std::to_string(channels_) + (channels_ == 1 ? " channel" : " channels");
    return false;
  }
  if (channels_ > 1 && choice.channel == 0 && !choice.mix && !choice.keep) {
    error = path + ": found " + std::to_string(channels_) + " channels; the suppressor takes one: choose it with " +
            "--channel N (1 to " + std::to_string(channels_) + ") or average them with --mix (or process each " +
            "on its own with --channels keep)";
    return false;
  }
  const int container = format_ & SF_FORMAT_TYPEMASK;
  uint64_t data_bytes = 0;
  uint32_t frame_bytes = 0;
  // The order matters, as frame_bytes must be known to be nonzero before the division. With 4
  // bytes per frame, 400000 declared bytes promise 100000 frames; if libsndfile finds 60000,
  // open() still succeeds and only sets warning_.
  if ((container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) &&
      wav_declared_data(path, data_bytes, frame_bytes) && frame_bytes > 0 &&
      data_bytes / frame_bytes > uint64_t(frames_)) {
    const uint64_t promised = data_bytes / frame_bytes;
    warning_ = path + ": the header promises " + std::to_string(promised) + " samples (" +
               seconds_text(promised, rate_) + "), the file holds " + std::to_string(frames_) + " (" +
               seconds_text(uint64_t(frames_), rate_) + "): it is cut short; the samples it holds are processed";
  }
  // Room for one block of all channels: two channels need 8192 floats.
  interleaved_.resize(size_t(kReadChunk) * size_t(channels_));
  return true;
}

std::string SoundReader::description() const {
  return container_name(format_) + ", " + subtype_name(format_) + ", " + std::to_string(channels_) +
         (channels_ == 1 ? " channel, " : " channels, ") + std::to_string(rate_) + " Hz";
}

// n and the result count frames, so with choice_.keep out needs room for n * channels_ floats,
// otherwise for n. A result below n means the file ended, and -1 means an error, even if earlier
// blocks were already stored in out.
long SoundReader::read(float *out, long n, std::string &error) {
  long done = 0;
  while (done < n) {
    // The last block may be smaller: 10000 frames are asked for as 4096, 4096 and 1808.
    const sf_count_t want = std::min<sf_count_t>(kReadChunk, n - done);
    const sf_count_t got = sf_readf_float(file_, interleaved_.data(), want);
    // A failed read can also show as a short count, which would pass for the end of the file if
    // sf_error were not asked.
    if (got < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
      error = path_ + ": read failed: " + sf_strerror(file_);
      return -1;
    }
    if (choice_.keep) {
      std::copy(interleaved_.begin(), interleaved_.begin() + std::ptrdiff_t(got) * channels_,
                out + std::ptrdiff_t(done) * channels_);
    } else {
      float *mono = out + done;
      for (sf_count_t i = 0; i < got; ++i) {
        const float *frame = interleaved_.data() + size_t(i) * size_t(channels_);
        if (channels_ == 1) {
          mono[i] = frame[0];
        } else if (choice_.mix) {
          float sum = 0.0f;
          for (int c = 0; c < channels_; ++c) sum += frame[c];
          // The mean rather than the sum, so mixing cannot exceed the loudest channel: 0.5 and
          // -0.1 give 0.2.
          mono[i] = sum / float(channels_);
        } else {
          mono[i] = frame[choice_.channel - 1];
        }
      }
    }
    done += long(got);
    if (got < want) break;
  }
  return done;
}

SoundWriter::~SoundWriter() {
  if (file_ != nullptr) sf_close(file_);
}

bool SoundWriter::open(const std::string &path, int format, int rate, std::string &error, int channels,
                       const std::string &shown_as) {
  // path_ serves only the messages; the file is opened under path even when another name is shown.
  path_ = shown_as.empty() ? path : shown_as;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  // Tested before sf_open, which in write mode would already have created or truncated the file.
  if (!sf_format_check(&info)) {
    error = "cannot write " + container_name(format) + ", " + subtype_name(format) + ", " +
            std::to_string(channels) + (channels == 1 ? " channel" : " channels") + " at " + std::to_string(rate) +
            " Hz";
    return false;
  }
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file_ == nullptr) {
    error = "cannot write " + path_ + ": " + sf_strerror(nullptr);
    return false;
  }
  return true;
}

bool SoundWriter::write(const int16_t *frames, long n, std::string &error) {
  // A short count is a failure too, such as on a full disk.
  if (sf_writef_short(file_, frames, n) == n) return true;
  error = "cannot write " + path_ + ": " + sf_strerror(file_);
  return false;
}

bool SoundWriter::close(std::string &error) {
  const int rc = sf_close(file_);
  // Cleared even when closing failed, since the handle is gone either way and the destructor must
  // not close it again. For the same reason the message is made from rc and not from the handle.
  file_ = nullptr;
  if (rc == 0) return true;
  error = "cannot write " + path_ + ": " + sf_error_number(rc);
  return false;
}

// Walks the chunks up to "data" and returns true only if that chunk states a usable length.
// frame_bytes stays 0 when no long enough "fmt " chunk came before it, so callers must test it
// before dividing.
bool wav_declared_data(const std::string &path, uint64_t &data_bytes, uint32_t &frame_bytes) {
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char *>(riff), sizeof riff) || std::string(riff, riff + 4) != "RIFF" ||
      std::string(riff + 8, riff + 12) != "WAVE")
    return false;
  frame_bytes = 0;
  unsigned char head[8];
  while (in.read(reinterpret_cast<char *>(head), sizeof head)) {
    const std::string id(head, head + 4);
    const uint32_t size = little_endian(head + 4, 4);
    if (id == "data") {
      data_bytes = size;
      // A size of 0 or kUnknownLength promises nothing that could be compared with the samples
      // found.
      return size != 0 && size != kUnknownLength;
    }
    if (id == "fmt " && size >= kBlockAlignOffset + 2) {
      unsigned char fmt[kBlockAlignOffset + 2];
      if (!in.read(reinterpret_cast<char *>(fmt), sizeof fmt)) return false;
      frame_bytes = little_endian(fmt + kBlockAlignOffset, 2);
      // Skips the rest of the chunk: of a 16-byte one, 14 bytes are read and 2 remain.
      in.seekg(std::streamoff(size) - std::streamoff(sizeof fmt), std::ios::cur);
    } else {
      // A size reaching past the end of the file makes the next header read fail, which ends the
      // loop.
      in.seekg(std::streamoff(size), std::ios::cur);
    }
    if (size % 2 == 1) in.seekg(1, std::ios::cur);  // chunks are padded to even sizes
  }
  return false;
}

bool read_wav(const std::string &path, Pcm &pcm, std::string &error) {
  SoundReader reader;
  if (!reader.open(path, {}, error)) return false;
  std::vector<float> x(size_t(reader.frames()));
  const long got = reader.read(x.data(), long(x.size()), error);
  if (got < 0) return false;
  pcm.rate = reader.rate();
  // Sized by what was read, which may be less than frames() announced.
  pcm.samples.resize(size_t(got));
  for (long i = 0; i < got; ++i) pcm.samples[size_t(i)] = to_pcm16(x[size_t(i)]);
  return true;
}

bool write_wav(const std::string &path, const Pcm &pcm, std::string &error) {
  SoundWriter writer;
  // Stops at the first step that fails and keeps its error. close() is part of the result because
  // data can still fail to reach the file there.
  return writer.open(path, SoundWriter::kDefaultFormat, pcm.rate, error) &&
         writer.write(pcm.samples.data(), long(pcm.samples.size()), error) && writer.close(error);
}

}  // namespace nntool
