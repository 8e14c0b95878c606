// WAV reading and writing with libsndfile.

#include "wav_io.h"

#include <sndfile.h>

#include <filesystem>

namespace nntool {
namespace {

constexpr const char *kAccepted = "accepted: mono 16-bit PCM WAV";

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
    default: return "an unsupported sample encoding";
  }
}

}  // namespace

bool read_wav(const std::string &path, Pcm &pcm, std::string &error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    error = path + ": no such file";
    return false;
  }
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0) {
    error = path + ": empty file (0 bytes); " + kAccepted;
    return false;
  }
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    error = path + ": not a readable sound file (" + sf_strerror(nullptr) + "); " + kAccepted;
    return false;
  }
  const int major = info.format & SF_FORMAT_TYPEMASK;
  std::string found;
  if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
    found = "not a WAV container";
  } else if (info.channels != 1 || (info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_16) {
    found = std::to_string(info.channels) + (info.channels == 1 ? " channel, " : " channels, ") +
            subtype_name(info.format);
  } else if (info.frames <= 0) {
    found = "a WAV with no samples";
  }
  if (!found.empty()) {
    sf_close(f);
    error = path + ": found " + found + "; " + kAccepted;
    return false;
  }
  pcm.rate = info.samplerate;
  pcm.samples.resize(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_short(f, pcm.samples.data(), info.frames);
  sf_close(f);
  if (got != info.frames) {
    error = path + ": truncated: header announces " + std::to_string(info.frames) + " samples, file holds " +
            std::to_string(got);
    return false;
  }
  return true;
}

bool write_wav(const std::string &path, const Pcm &pcm, std::string &error) {
  SF_INFO info{};
  info.samplerate = pcm.rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) {
    error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t n = static_cast<sf_count_t>(pcm.samples.size());
  const bool ok = sf_writef_short(f, pcm.samples.data(), n) == n;
  if (!ok) error = "cannot write " + path + ": " + sf_strerror(f);
  return sf_close(f) == 0 && ok;
}

}  // namespace nntool
