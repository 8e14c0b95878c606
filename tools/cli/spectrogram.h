// Input-over-output spectrogram picture of a denoising run.
#ifndef NN_TOOLS_SPECTROGRAM_H
#define NN_TOOLS_SPECTROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace nntool {

// Writes a PNG with the spectrogram of `input` above that of `output`, with
// time and frequency axes and a colour scale in dB (full scale = 0 dB).
bool write_spectrogram_png(const std::string &path, const std::vector<int16_t> &input,
                           const std::vector<int16_t> &output, int rate, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_SPECTROGRAM_H
