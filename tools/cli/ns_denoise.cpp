// ns_denoise: runs the noise suppressor over a WAV file through the
// reference host, exactly as the device application drives it: 1024-sample
// blocks, the last one padded, the 384-sample latency removed so that OUT
// lines up with IN sample for sample.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_net_ns.h"
#include "output_file.h"
#include "reference_host.h"
#include "spectrogram.h"
#include "tool_main.h"
#include "wav_io.h"

namespace {

constexpr const char *kTool = "ns_denoise";
constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kLatency = AUDIO_NET_NS_LATENCY;
constexpr int kSuppressorRate = 16000;
constexpr unsigned kProgressMinBlocks = 64;  // shorter runs finish before a bar helps
constexpr int kBarWidth = 40;

struct Options {
  std::string in, out, host = "spectral", record, spectrogram;
  unsigned strength = 100;
  bool float_path = false;
};

void show_progress(unsigned done, unsigned total) {
  const int filled = int(uint64_t(done) * kBarWidth / total);
  std::fprintf(stderr, "\r[%s%s] %3u%%", std::string(size_t(filled), '#').c_str(),
               std::string(size_t(kBarWidth - filled), ' ').c_str(), done * 100 / total);
  if (done == total) std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Runs every block; processed receives the library's output, still delayed.
bool run_blocks(const std::vector<int16_t> &padded, std::vector<int16_t> &processed, const Options &opt,
                nnhost::ReferenceHost &host, std::string &error) {
  const unsigned blocks = unsigned(padded.size() / kBlock);
  const bool progress = isatty(STDERR_FILENO) && blocks >= kProgressMinBlocks;
  processed.resize(padded.size());
  for (unsigned b = 0; b < blocks; ++b) {
    const int16_t *in = padded.data() + size_t(b) * kBlock;
    int16_t *out = processed.data() + size_t(b) * kBlock;
    const int rc = opt.float_path ? audio_net_ns_prcess_float32(in, out, opt.strength)
                                  : audio_net_ns_prcess(in, out, opt.strength);
    if (rc != 0) {
      error = "block " + std::to_string(b) + " failed" + (host.error().empty() ? "" : ": " + host.error());
      if (progress) std::fputs("\n", stderr);
      return false;
    }
    if (progress && (b % 16 == 15 || b + 1 == blocks)) show_progress(b + 1, blocks);
  }
  return true;
}

int denoise(const Options &opt) {
  std::string error;
  nntool::Pcm input;
  if (!nntool::read_wav(opt.in, input, error)) return nntool::fail(kTool, error);
  if (input.rate != kSuppressorRate)
    std::fprintf(stderr, "%s: warning: %s is sampled at %d Hz; the suppressor is made for %d Hz\n", kTool,
                 opt.in.c_str(), input.rate, kSuppressorRate);

  // Claim the outputs first: an unwritable path fails before any work.
  nntool::OutputFile wav_file, png_file;
  if (!wav_file.create(opt.out, error)) return nntool::fail(kTool, error);
  if (!opt.spectrogram.empty() && !png_file.create(opt.spectrogram, error)) return nntool::fail(kTool, error);

  nnhost::ReferenceHost host;
  std::unique_ptr<nnhost::NsBackend> backend = nnhost::make_ns_backend(opt.host, error);
  if (!backend) return nntool::fail(kTool, error);
  host.set_ns_backend(std::move(backend));
  if (!opt.record.empty() && !host.record_to(opt.record, error)) return nntool::fail(kTool, error);
  if (audio_net_ns_open(host.lib(), 0, 0, 0, 0, 0) != 0)
    return nntool::fail(kTool, "the suppressor could not be set up: " + host.error());

  // Enough blocks to flush the latency; the tail is padded with silence.
  const size_t n = input.samples.size();
  const size_t blocks = (n + kLatency + kBlock - 1) / kBlock;
  std::vector<int16_t> padded(blocks * kBlock, 0), processed;
  std::copy(input.samples.begin(), input.samples.end(), padded.begin());

  const auto start = std::chrono::steady_clock::now();
  const bool ok = run_blocks(padded, processed, opt, host, error);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  audio_net_close();
  if (!ok) return nntool::fail(kTool, error);

  nntool::Pcm output;
  output.rate = input.rate;
  output.samples.assign(processed.begin() + kLatency, processed.begin() + kLatency + std::ptrdiff_t(n));
  if (!nntool::write_wav(wav_file.temp_path(), output, error)) return nntool::fail(kTool, error);
  if (!opt.spectrogram.empty() &&
      !nntool::write_spectrogram_png(png_file.temp_path(), input.samples, output.samples, input.rate, error))
    return nntool::fail(kTool, error);
  if (!wav_file.commit(error)) return nntool::fail(kTool, error);
  if (!opt.spectrogram.empty() && !png_file.commit(error)) return nntool::fail(kTool, error);

  const std::string report = host.ns_backend()->report();
  if (!report.empty()) std::printf("%s\n", report.c_str());
  const double seconds = double(n) / input.rate;
  std::printf("%s: %zu blocks, %.3f s of audio, %.3f s wall, real-time factor %.4f (%s host, %s tensors)\n", kTool,
              blocks, seconds, wall, wall / seconds, opt.host.c_str(), opt.float_path ? "float" : "16-bit");
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  CLI::App app{"Denoises a mono 16-bit PCM WAV file with the audio_net_ns suppressor, run through the\n"
               "reference host. OUT lines up with IN sample for sample.",
               kTool};
  app.add_option("IN", opt.in, "input WAV (mono, 16-bit PCM)")->required();
  app.add_option("OUT", opt.out, "output WAV")->required();
  app.add_option("--strength", opt.strength, "suppression strength in percent: 0 = dry, 100 = fully processed")
      ->check(CLI::Range(0u, 100u))
      ->capture_default_str();
  app.add_option("--host", opt.host,
                 "what answers the network calls: transparent, spectral, replay:DIR (recorded answers), or "
                 "onnx:MODEL.onnx (a model run by OpenCV's dnn module; contract in docs/models.md)")
      ->capture_default_str();
  app.add_option("--record", opt.record, "write what the library hands the host, and the answers, as .npy into DIR");
  app.add_flag("--float", opt.float_path, "exchange float tensors with the host (default: 16-bit fixed point)");
  app.add_option("--spectrogram", opt.spectrogram, "write a PNG with the input and output spectrograms");
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return denoise(opt);
}
