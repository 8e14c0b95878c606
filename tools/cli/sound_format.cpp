// SPDX-License-Identifier: BSD-3-Clause
// Output formats by name and by extension.

#include "sound_format.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace nntool {
namespace {

// Maps a format name or a file extension to a libsndfile format word and checks that the word can
// be written at the given rate and channel count. choose_output_format() goes by an explicit name
// first, then by the path's extension, then falls back to WAV. Both lookups go through
// find_format() and one table, which also supplies the names listed in the error messages, so a
// new row makes a format both selectable and listed.
struct Named {
  const char *name;  // also the extension
  int format;
};

// The names must be in lower case, since find_format() lowers only what it is given. The order
// here is the order in which messages list them.
constexpr Named kFormats[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},    {"oga", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},     {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    {"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},  {"aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
    {"au", SF_FORMAT_AU | SF_FORMAT_PCM_16},      {"caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16},
    {"w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16},    {"rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
};
constexpr int kDefaultFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

const Named *find_format(const std::string &name) {
  std::string lower = name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const Named &f : kFormats)
    if (lower == f.name) return &f;
  return nullptr;
}

std::string format_text(int format) {
  // libsndfile describes a container or an encoding per call, so the word is split by mask and
  // looked up in two halves.
  SF_FORMAT_INFO major{}, minor{};
  major.format = format & SF_FORMAT_TYPEMASK;
  minor.format = format & SF_FORMAT_SUBMASK;
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major);
  sf_command(nullptr, SFC_GET_FORMAT_INFO, &minor, sizeof minor);
  return std::string(major.name != nullptr ? major.name : "?") + ", " + (minor.name != nullptr ? minor.name : "?");
}

}  // namespace

std::vector<std::string> writable_formats() {
  std::vector<std::string> names;
  for (const Named &f : kFormats) names.push_back(f.name);
  return names;
}

std::string writable_format_names() {
  std::string s;
  for (const std::string &name : writable_formats()) s += (s.empty() ? "" : ", ") + name;
  return s;
}

bool choose_output_format(const std::string &path, const std::string &name, int same_format, int rate,
                          int channels, int &format, std::string &error) {
  if (name == "same") {
    format = same_format;
  } else if (!name.empty()) {
    // "same" is matched exactly above, so "Same" ends up here and is refused, while "WAV" is
    // found.
    const Named *f = find_format(name);
    if (f == nullptr) {
      error = "--format " + name + ": not a format this tool writes (" + writable_format_names() + ", same)";
      return false;
    }
    format = f->format;
  } else {
    const std::string ext = std::filesystem::path(path).extension().string();
    // The extension includes its dot: "out.FLAC" looks up "FLAC". A path ending in a bare dot has
    // the extension "." and is refused, whereas one with no extension gets the default.
    const Named *f = ext.size() > 1 ? find_format(ext.substr(1)) : nullptr;
    if (ext.empty()) {
      format = kDefaultFormat;
    } else if (f == nullptr) {
      error = path + ": the extension " + ext + " names no format this tool writes (" + writable_format_names() +
              "); name one with --format";
      return false;
    } else {
      format = f->format;
    }
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  // Applies to all three ways of choosing, "same" included. format is already set when this fails,
  // so callers must go by the return value.
  if (!sf_format_check(&info)) {
    error = "cannot write " + path + " as " + format_text(format) + " with " + std::to_string(channels) +
            (channels == 1 ? " channel" : " channels") + " at " + std::to_string(rate) + " Hz";
    return false;
  }
  return true;
}

}  // namespace nntool
