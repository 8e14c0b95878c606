// Mono 16-bit PCM WAV files through libsndfile.
#ifndef NN_TOOLS_WAV_IO_H
#define NN_TOOLS_WAV_IO_H

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

struct Pcm {
  std::vector<int16_t> samples;
  int rate = 16000;
};

// Reads a mono 16-bit PCM WAV. Anything else fails with one line that names
// what was found and what is accepted.
bool read_wav(const std::string &path, Pcm &pcm, std::string &error);
// Writes a mono 16-bit PCM WAV.
bool write_wav(const std::string &path, const Pcm &pcm, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_WAV_IO_H
