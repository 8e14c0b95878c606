/* SPDX-License-Identifier: BSD-3-Clause */
// Which sound format a tool writes: named by --format or, as sox does, by
// the output file's extension. Samples go out as 16-bit PCM where the
// container holds it, or in the container's own coding (Vorbis, Opus, MP3).
#ifndef NN_TOOLS_SOUND_FORMAT_H
#define NN_TOOLS_SOUND_FORMAT_H

#include <string>
#include <vector>

namespace nntool {

// The names --format takes besides "same" (the extensions that name them).
std::vector<std::string> writable_formats();
// The same, comma-separated, for --help and messages.
std::string writable_format_names();

// The libsndfile format word (container | encoding) to write path in.
// name: a format name, "same" (same_format, the input's), or empty to go by
// path's extension (none: WAV). Checked against libsndfile for the rate and
// channel count, so that a file it cannot write is refused before any work.
bool choose_output_format(const std::string &path, const std::string &name, int same_format, int rate,
                          int channels, int &format, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_SOUND_FORMAT_H
