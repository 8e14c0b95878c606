// SPDX-License-Identifier: BSD-3-Clause
// ns_denoise: runs the noise suppressor over a sound file through the
// reference host, exactly as the device application drives it: 16 kHz mono
// 16-bit samples in 1024-sample blocks, the last one padded, the 384-sample
// latency removed so that OUT lines up with IN sample for sample.
//
// The audio streams through: the file is read, converted to 16 kHz mono
// 16-bit, suppressed, converted back to the file's rate and written a block
// at a time, so memory does not grow with the length of the file.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_net_ns.h"
#include "output_file.h"
#include "reference_host.h"
#include "resampler.h"
#include "spectrogram.h"
#include "tool_main.h"
#include "wav_io.h"

namespace {

constexpr const char *kTool = "ns_denoise";
constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kLatency = AUDIO_NET_NS_LATENCY;
constexpr int kSuppressorRate = 16000;
constexpr long kReadFrames = 4096;      // file frames read at a time
constexpr unsigned kMaxTailBlocks = 64;  // silent blocks that flush latency and lookahead, far more than needed
constexpr unsigned kProgressMinBlocks = 64;  // shorter runs finish before a bar helps
constexpr int kBarWidth = 40;

struct Options {
  std::string in, out, host = "spectral", record, spectrogram, format = "wav";
  unsigned strength = 100;
  int channel = 0;
  bool mix = false, float_path = false, no_resample = false;
};

void show_progress(uint64_t done, uint64_t total) {
  done = std::min(done, total);
  const int filled = int(done * kBarWidth / total);
  std::fprintf(stderr, "\r[%s%s] %3u%%", std::string(size_t(filled), '#').c_str(),
               std::string(size_t(kBarWidth - filled), ' ').c_str(), unsigned(done * 100 / total));
  if (done == total) std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Peak resident memory of this process in MB (VmHWM), or -1 if unknown.
double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}

// The file's samples at the suppressor's rate as 16-bit blocks; silence once
// the file is used up.
class InputStage {
 public:
  bool open(nntool::SoundReader &reader, bool resample, std::string &error) {
    reader_ = &reader;
    chunk_.resize(size_t(kReadFrames));
    if (!resample) return true;
    resampler_ = std::make_unique<nntool::Resampler>();
    return resampler_->open(reader.rate(), kSuppressorRate, error);
  }

  // Fills block; real receives how many of its samples come from the file.
  bool next_block(int16_t *block, size_t &real, std::string &error) {
    while (queue_.size() < size_t(kBlock) && !file_done_)
      if (!read_more(error)) return false;
    real = std::min(queue_.size(), size_t(kBlock));
    std::copy(queue_.begin(), queue_.begin() + std::ptrdiff_t(real), block);
    std::fill(block + real, block + kBlock, int16_t{0});
    queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(real));
    return true;
  }

  bool exhausted() const { return file_done_ && queue_.empty(); }
  uint64_t file_frames() const { return file_frames_; }      // at the file's rate
  uint64_t stream_samples() const { return stream_samples_; }  // at the suppressor's rate

 private:
  bool read_more(std::string &error) {
    const long got = reader_->read(chunk_.data(), kReadFrames, error);
    if (got < 0) return false;
    file_frames_ += uint64_t(got);
    file_done_ = got == 0;
    const float *samples = chunk_.data();
    long n = got;
    if (resampler_) {
      converted_.clear();
      if (!resampler_->process(chunk_.data(), got, file_done_, converted_, error)) return false;
      samples = converted_.data();
      n = long(converted_.size());
    }
    for (long i = 0; i < n; ++i) queue_.push_back(nntool::to_pcm16(samples[i]));
    stream_samples_ += uint64_t(n);
    return true;
  }

  nntool::SoundReader *reader_ = nullptr;
  std::unique_ptr<nntool::Resampler> resampler_;
  std::vector<float> chunk_, converted_;
  std::vector<int16_t> queue_;
  bool file_done_ = false;
  uint64_t file_frames_ = 0, stream_samples_ = 0;
};

// The library's output, latency already dropped, back at the file's rate and
// into the file, never more samples than the input had.
class OutputStage {
 public:
  bool open(nntool::SoundWriter &writer, int file_rate, bool resample, std::string &error) {
    writer_ = &writer;
    if (!resample) return true;
    resampler_ = std::make_unique<nntool::Resampler>();
    return resampler_->open(kSuppressorRate, file_rate, error);
  }

  bool push(const int16_t *samples, size_t n, uint64_t limit, std::string &error) {
    const int16_t *out = samples;
    if (resampler_) {
      floats_.resize(n);
      for (size_t i = 0; i < n; ++i) floats_[i] = samples[i] / nntool::kPcm16Scale;
      converted_.clear();
      if (!resampler_->process(floats_.data(), long(n), false, converted_, error)) return false;
      pcm_.resize(converted_.size());
      for (size_t i = 0; i < converted_.size(); ++i) pcm_[i] = nntool::to_pcm16(converted_[i]);
      out = pcm_.data();
      n = pcm_.size();
    }
    const size_t take = size_t(std::min<uint64_t>(n, limit - std::min(limit, written_)));
    if (take > 0 && !writer_->write(out, long(take), error)) return false;
    written_ += take;
    return true;
  }

  uint64_t written() const { return written_; }

 private:
  nntool::SoundWriter *writer_ = nullptr;
  std::unique_ptr<nntool::Resampler> resampler_;
  std::vector<float> floats_, converted_;
  std::vector<int16_t> pcm_;
  uint64_t written_ = 0;
};

struct RunStats {
  unsigned blocks = 0;
  double wall = 0.0;
};

// Streams every block through the library until OUT has as many samples as IN.
bool run_blocks(const Options &opt, InputStage &input, OutputStage &output, uint64_t expected_blocks,
                nntool::SpectrogramColumns *spec_in, nntool::SpectrogramColumns *spec_out,
                nnhost::ReferenceHost &host, RunStats &stats, std::string &error) {
  const bool progress = isatty(STDERR_FILENO) && expected_blocks >= kProgressMinBlocks;
  int16_t in[kBlock], out[kBlock];
  uint64_t aligned_total = 0;  // output samples past the latency, at the suppressor's rate
  unsigned tail_blocks = 0;
  const auto start = std::chrono::steady_clock::now();
  while (!input.exhausted() || output.written() < input.file_frames()) {
    if (input.exhausted() && ++tail_blocks > kMaxTailBlocks) {
      error = "the output stream stalled " + std::to_string(output.written()) + " samples short";
      return false;
    }
    size_t real = 0;
    if (!input.next_block(in, real, error)) return false;
    if (spec_in != nullptr) spec_in->add(in, real);
    const int rc = opt.float_path ? audio_net_ns_prcess_float32(in, out, opt.strength)
                                  : audio_net_ns_prcess(in, out, opt.strength);
    if (rc != 0) {
      if (progress) std::fputs("\n", stderr);
      error = "block " + std::to_string(stats.blocks) + " failed" + (host.error().empty() ? "" : ": " + host.error());
      return false;
    }
    ++stats.blocks;
    const size_t skip = stats.blocks == 1 ? size_t(kLatency) : 0;
    const size_t n = size_t(kBlock) - skip;
    if (spec_out != nullptr) {
      const uint64_t room = input.stream_samples() - std::min(input.stream_samples(), aligned_total);
      spec_out->add(out + skip, size_t(std::min<uint64_t>(n, room)));
    }
    aligned_total += n;
    if (!output.push(out + skip, n, input.file_frames(), error)) return false;
    if (progress && stats.blocks % 16 == 0) show_progress(stats.blocks, expected_blocks);
  }
  if (progress) show_progress(expected_blocks, expected_blocks);
  stats.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

// Recording over the folder being replayed would destroy it while it is read.
bool same_folder(const std::string &a, const std::string &b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

int denoise(const Options &opt) {
  std::string error;
  const std::string kReplay = "replay:";
  if (opt.host.compare(0, kReplay.size(), kReplay) == 0 && same_folder(opt.host.substr(kReplay.size()), opt.record))
    return nntool::fail(kTool, "--record " + opt.record + " is the folder being replayed");
  nntool::SoundReader reader;
  if (!reader.open(opt.in, {opt.channel, opt.mix}, error)) return nntool::fail(kTool, error);
  const bool resample = reader.rate() != kSuppressorRate && !opt.no_resample;
  if (reader.rate() != kSuppressorRate && opt.no_resample)
    std::fprintf(stderr, "%s: warning: %s is sampled at %d Hz; the suppressor is made for %d Hz (--no-resample)\n",
                 kTool, opt.in.c_str(), reader.rate(), kSuppressorRate);
  const int stream_rate = resample ? kSuppressorRate : reader.rate();
  const uint64_t stream_expected =
      resample ? uint64_t(double(reader.frames()) * kSuppressorRate / reader.rate() + 0.5) : uint64_t(reader.frames());

  // Claim the outputs first: an unwritable path fails before any work.
  nntool::OutputFile wav_file, png_file;
  if (!wav_file.create(opt.out, error)) return nntool::fail(kTool, error);
  if (!opt.spectrogram.empty() && !png_file.create(opt.spectrogram, error)) return nntool::fail(kTool, error);
  nntool::SoundWriter writer;
  const int out_format = opt.format == "same" ? reader.format() : nntool::SoundWriter::kDefaultFormat;
  if (!writer.open(wav_file.temp_path(), out_format, reader.rate(), error)) return nntool::fail(kTool, error);

  InputStage input;
  OutputStage output;
  if (!input.open(reader, resample, error) || !output.open(writer, reader.rate(), resample, error))
    return nntool::fail(kTool, error);

  nnhost::ReferenceHost host;
  std::unique_ptr<nnhost::NsBackend> backend = nnhost::make_ns_backend(opt.host, error);
  if (!backend) return nntool::fail(kTool, error);
  host.set_ns_backend(std::move(backend));
  nnhost::RecordInfo info;
  info.tool = kTool;
  info.strength = opt.strength;
  info.sample_rate = stream_rate;
  if (!opt.record.empty() && !host.record_to(opt.record, info, error)) return nntool::fail(kTool, error);
  if (audio_net_ns_open(host.lib(), 0, 0, 0, 0, 0) != 0)
    return nntool::fail(kTool, "the suppressor could not be set up: " + host.error());

  std::unique_ptr<nntool::SpectrogramColumns> spec_in, spec_out;
  if (!opt.spectrogram.empty()) {
    spec_in = std::make_unique<nntool::SpectrogramColumns>(stream_expected);
    spec_out = std::make_unique<nntool::SpectrogramColumns>(stream_expected);
  }
  RunStats stats;
  const uint64_t expected_blocks = (stream_expected + kLatency + kBlock - 1) / kBlock;
  bool ok = run_blocks(opt, input, output, expected_blocks, spec_in.get(), spec_out.get(), host, stats, error);
  audio_net_close();
  if (!opt.record.empty()) {
    std::string why;
    if (!host.finish_recording(why) && ok) {
      ok = false;
      error = why;
    }
  }
  if (!ok) return nntool::fail(kTool, error);

  if (!writer.close(error)) return nntool::fail(kTool, error);
  if (spec_in) {
    spec_in->finish();
    spec_out->finish();
    if (!nntool::write_spectrogram_png(png_file.temp_path(), *spec_in, *spec_out, stream_rate, error))
      return nntool::fail(kTool, error);
  }
  if (!wav_file.commit(error)) return nntool::fail(kTool, error);
  if (spec_in && !png_file.commit(error)) return nntool::fail(kTool, error);

  const nnhost::NsBackend &used = *host.ns_backend();
  const std::string report = used.report();
  if (!report.empty()) std::printf("%s\n", report.c_str());
  const double seconds = double(input.file_frames()) / reader.rate();
  std::string resampled;
  if (resample)
    resampled = "; resampled " + std::to_string(reader.rate()) + " Hz -> " + std::to_string(kSuppressorRate) +
                " Hz -> " + std::to_string(reader.rate()) + " Hz";
  std::printf("%s: %u blocks, %.3f s of audio, %.3f s wall, real-time factor %.4f (%s host, %s tensors)%s; "
              "peak memory %.1f MB\n",
              kTool, stats.blocks, seconds, stats.wall, stats.wall / seconds, opt.host.c_str(),
              opt.float_path ? "float" : "16-bit", resampled.c_str(), peak_memory_mb());
  if (used.mismatched()) {
    std::fprintf(stderr, "%s: error: what the library handed over differs from the recording (%s); OUT written\n",
                 kTool, used.first_difference().c_str());
    return nntool::kExitMismatch;
  }
  return nntool::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  CLI::App app{"Denoises a sound file with the audio_net_ns suppressor, run through the reference host.\n"
               "The suppressor works on 16 kHz mono 16-bit PCM: any file libsndfile reads (WAV of any\n"
               "sample width, FLAC, Ogg/Vorbis, ...) is converted to that on the way in and, at another\n"
               "rate, resampled to 16 kHz and back (libsamplerate, best sinc converter). OUT lines up\n"
               "with IN sample for sample.\n\n"
               "Exit status: 0 done; 1 failed (nothing written); 2 usage error; 3 a replay found the\n"
               "library handing over other tensors than recorded (OUT is written).",
               kTool};
  app.add_option("IN", opt.in, "input sound file")->required();
  app.add_option("OUT", opt.out, "output sound file (16-bit mono WAV unless --format same)")->required();
  app.add_option("--strength", opt.strength, "suppression strength in percent: 0 = dry, 100 = fully processed")
      ->check(CLI::Range(0u, 100u))
      ->capture_default_str();
  app.add_option("--host", opt.host,
                 "what answers the network calls: transparent (gives the input back), spectral (a classical\n"
                 "noise-floor tracker standing in for the network), replay:DIR (recorded answers), or\n"
                 "onnx:MODEL.onnx (a model run by OpenCV's dnn module; contract in docs/models.md)")
      ->capture_default_str();
  app.add_option("--record", opt.record,
                 "write what the library hands the host, and the answers, into DIR: one .npy per tensor\n"
                 "with a leading block axis, and meta.json");
  app.add_flag("--float", opt.float_path, "exchange float tensors with the host (default: 16-bit fixed point)");
  auto *channel = app.add_option("--channel", opt.channel, "of a file with several channels, use channel N (1-based)")
                      ->check(CLI::PositiveNumber);
  app.add_flag("--mix", opt.mix, "of a file with several channels, use their average")->excludes(channel);
  app.add_option("--format", opt.format, "output container: wav (16-bit mono WAV) or same (the input's format)")
      ->check(CLI::IsMember({"wav", "same"}))
      ->capture_default_str();
  app.add_flag("--no-resample", opt.no_resample,
               "process a file of another rate as it is, as if it were 16 kHz (the output suffers)");
  app.add_option("--spectrogram", opt.spectrogram, "write a PNG with the input and output spectrograms");
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return denoise(opt);
}
