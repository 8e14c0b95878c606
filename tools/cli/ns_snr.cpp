// SPDX-License-Identifier: BSD-3-Clause
// ns_snr: signal-to-noise ratio of one or more WAV files against a clean
// reference, sample-aligned: 10 log10(sum c^2 / sum (x - c)^2).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_main.h"
#include "wav_io.h"

// Sums the squared samples of the reference once, then takes the test files in command-line order
// and prints one line for each, setting that energy against the energy of the sample-by-sample
// difference. The first file that can't be read or differs in length from the reference ends the
// run, with the lines for earlier files already printed.
int main(int argc, char **argv) {
  constexpr const char *kTool = "ns_snr";
  std::string clean_path;
  std::vector<std::string> tests;
  CLI::App app{"Prints the SNR in dB of each TEST file against CLEAN (mono sound files, sample-aligned).\n\n"
               "Exit status: 0 done; 1 failed; 2 usage error.",
               kTool};
  app.add_option("CLEAN", clean_path, "clean reference")->required();
  app.add_option("TEST", tests, "files to measure")->required();
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;

  std::string error;
  nntool::Pcm clean;
  if (!nntool::read_wav(clean_path, clean, error)) return nntool::fail(kTool, error);
  double signal = 0.0;
  for (int16_t v : clean.samples) signal += double(v) * v;
  for (const std::string &path : tests) {
    nntool::Pcm x;
    if (!nntool::read_wav(path, x, error)) return nntool::fail(kTool, error);
    if (x.samples.size() != clean.samples.size())
      return nntool::fail(kTool, path + ": " + std::to_string(x.samples.size()) + " samples, the reference has " +
                                     std::to_string(clean.samples.size()));
    double err = 0.0;
    for (size_t i = 0; i < x.samples.size(); ++i) {
      const double d = double(x.samples[i]) - clean.samples[i];
      err += d * d;
    }
    // The floor on err keeps a file identical to the reference from dividing by zero: a signal sum
    // of 1e9 with no difference prints 180.00.
    std::printf("%.2f %s\n", 10.0 * std::log10(signal / std::max(err, 1e-9)), path.c_str());
  }
  return nntool::kExitOk;
}
