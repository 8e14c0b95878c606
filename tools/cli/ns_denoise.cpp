// SPDX-License-Identifier: BSD-3-Clause
// ns_denoise: runs the noise suppressor over a sound file through the
// reference host, exactly as the device application drives it: 16 kHz mono
// 16-bit samples in 1024-sample blocks, the last one padded, the 384-sample
// latency removed so that OUT lines up with IN sample for sample.
//
// The audio streams through: the file is read, converted to 16 kHz 16-bit,
// suppressed, converted back to the file's rate and written a block at a
// time (ns_stages.h), so memory does not grow with the length of the file.
// With --channels keep every channel is a stream of its own, run through its
// own copy of the library (suppressor_copy.h) in step with the others.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_net_ns.h"
#include "ns_stages.h"
#include "output_file.h"
#include "progress.h"
#include "reference_host.h"
#include "sound_format.h"
#include "spectrogram.h"
#include "suppressor_copy.h"
#include "tool_main.h"
#include "wav_io.h"
#ifdef NN_HOST_ONNX
#include "onnx_host.h"
#endif

namespace {

// Removes noise from a sound file, with one pipeline per processed channel. main fills Options and
// hands them to denoise, which opens the input, claims the outputs, builds and opens the streams
// and starts run_blocks. Each round there moves one block per stream through step: from the shared
// splitter through the input stage, the library and the output stage to the shared joiner.
// Afterwards the order is fixed: close the streams, finish the recording, close the writer, then
// commit the outputs. Until a commit, results exist only under temporary paths.
constexpr const char *kTool = "ns_denoise";
constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kLatency = AUDIO_NET_NS_LATENCY;
constexpr int kSuppressorRate = 16000;
constexpr long kReadFrames = 4096;      // file frames read at a time
constexpr unsigned kMaxTailBlocks = 64;  // silent blocks that flush latency and lookahead, far more than needed
constexpr unsigned kProgressMinBlocks = 64;  // shorter runs finish before a bar helps
// Outside the 0 to 1024 that --threads accepts, so that an option not given can be told from 0,
// which asks for every core.
constexpr int kThreadsUnset = -1;

// The initial values are the program's defaults, and main shows several of them in the help text.
// channel 0 means that none was chosen, as --channel takes positive numbers only.
struct Options {
  std::string in, out, host = "spectral", record, spectrogram, format, channels, progress = "auto";
  unsigned strength = 100;
  int channel = 0, threads = kThreadsUnset;
  double progress_every = nntool::kProgressLineSeconds;
  bool mix = false, float_path = false, no_resample = false, quiet = false;
};

// Peak resident memory of this process in MB (VmHWM), or -1 if unknown.
double peak_memory_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1.0;
}

// One channel's way through the suppressor: its library (the linked one or a
// copy), its host, its stages.
struct Stream {
  // For a copied library these come from copy, which must therefore live as long as they are
  // called.
  nntool::SuppressorCalls calls;
  std::unique_ptr<nntool::SuppressorCopy> copy;  // null: the linked library
  nnhost::ReferenceHost host;
  nntool::InputStage input;
  nntool::OutputStage output;
  // tail_blocks counts the blocks run after the input ended, and step limits it.
  unsigned blocks = 0, tail_blocks = 0;
  uint64_t aligned_total = 0;  // output samples past the latency, at the suppressor's rate
  // Set once calls.open has succeeded. close tests and clears it, so close may be called on a
  // stream that never opened, or twice, without a stray call into the library.
  bool is_open = false;

  // The end of the input is not enough: the output lags behind it, so blocks go on until as many
  // frames are written as the file held. Both counts are at the file's rate.
  bool finished() const { return input.exhausted() && output.written() >= input.file_frames(); }
  void close() {
    if (is_open) calls.close();
    is_open = false;
    if (copy) copy->flush();
  }
};

// What names a stream in messages: nothing when it is the only one.
std::string label(size_t c, size_t streams) {
  // Counts from 1, as --channel does: index 0 of several streams gives channel 1.
  return streams == 1 ? "" : "channel " + std::to_string(c + 1) + ": ";
}

// Spectrograms of the only stream, when asked for.
struct Spectrograms {
  // Both stay null without --spectrogram, and step tests them before use.
  std::unique_ptr<nntool::SpectrogramColumns> in, out;
};

// One block of stream s, until OUT has as many samples as IN.
bool step(const Options &opt, Stream &s, const std::string &who, Spectrograms &spec, std::string &error) {
  int16_t in[kBlock], out[kBlock];
  // The order of the two operands matters: the counter moves only once the input is exhausted, so
  // a long file is not stopped. The 65th block past the end is the one that fails.
  if (s.input.exhausted() && ++s.tail_blocks > kMaxTailBlocks) {
    error = who + "the output stream stalled " + std::to_string(s.output.written()) + " samples short";
    return false;
  }
  // Receives how many samples of the block came from the file. Only these go into the input
  // spectrogram, not the padding of the last block.
  size_t real = 0;
  if (!s.input.next_block(in, kBlock, real, error)) return false;
  if (spec.in) spec.in->add(in, real);
  // Both calls take and return 16-bit samples; the choice affects only the tensors exchanged with
  // the host.
  const int rc = (opt.float_path ? s.calls.process_float32 : s.calls.process)(in, out, opt.strength);
  if (rc != 0) {
    error = who + "block " + std::to_string(s.blocks) + " failed" +
            (s.host.error().empty() ? "" : ": " + s.host.error());
    return false;
  }
  // Raised after the call, so the message above numbers blocks from 0 while the test below sees 1
  // for the first block.
  ++s.blocks;
  // The first block gives up its leading 384 samples and passes on 1024 - 384 = 640; later ones
  // pass on all 1024. This single cut lines the output up with the input.
  const size_t skip = s.blocks == 1 ? size_t(kLatency) : 0;
  const size_t n = size_t(kBlock) - skip;
  if (spec.out) {
    // The samples still to be drawn before the output picture is as long as the input. The min
    // keeps the unsigned difference from wrapping. With 2000 input samples, two blocks bring
    // aligned_total to 640 + 1024 = 1664, so the third block draws 336 and a fourth would draw
    // none.
    const uint64_t room = s.input.stream_samples() - std::min(s.input.stream_samples(), s.aligned_total);
    spec.out->add(out + skip, size_t(std::min<uint64_t>(n, room)));
  }
  s.aligned_total += n;
  return s.output.push(out + skip, n, s.input.file_frames(), error);
}

// Every stream block for block, in step, until each has written its channel.
bool run_blocks(const Options &opt, std::vector<std::unique_ptr<Stream>> &streams, uint64_t expected_blocks,
                Spectrograms &spec, std::string &error) {
  nntool::ProgressMode mode = nntool::ProgressMode::kNone;
  // The result can be ignored because main admits only known mode names. With --quiet the mode
  // stays kNone.
  if (!opt.quiet) nntool::parse_progress_mode(opt.progress, mode);
  nntool::Progress progress(kTool, mode, expected_blocks, opt.progress_every, kProgressMinBlocks);
  // Counts rounds, not blocks summed over the streams, which matches expected_blocks, computed for
  // one stream.
  for (uint64_t blocks = 1;; ++blocks) {
    bool any = false;
    for (size_t c = 0; c < streams.size(); ++c) {
      // Finished streams are skipped, and the loop ends with the first round in which none had
      // work. One block per stream and round keeps the channels close together in the shared
      // splitter and joiner.
      if (streams[c]->finished()) continue;
      any = true;
      if (!step(opt, *streams[c], label(c, streams.size()), spec, error)) return false;
    }
    if (!any) break;
    progress.update(blocks);
  }
  progress.finish();
  return true;
}

// Recording over the folder being replayed would destroy it while it is read.
bool same_folder(const std::string &a, const std::string &b) {
  std::error_code ec;
  // Compares what the paths refer to, so links and different spellings of one folder are caught.
  // If the record folder does not exist yet, the error code is set and the answer is false.
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// What only a single stream can do.
bool check_single_stream_options(const Options &opt, int channels, std::string &error) {
  // A single stream may use every option. With more, recording or replaying would need a folder
  // per channel, and Spectrograms has room for one stream.
  if (channels == 1) return true;
  const std::string kReplay = "replay:";
  std::string what;
  // Only the first conflict found is named, in this order.
  if (!opt.record.empty()) what = "--record";
  else if (!opt.spectrogram.empty()) what = "--spectrogram";
  else if (opt.host.compare(0, kReplay.size(), kReplay) == 0) what = "--host replay:";
  if (!what.empty()) {
    error = what + " works on one stream; with --channels keep " + opt.in + " gives " + std::to_string(channels) +
            ": choose one with --channel N";
    return false;
  }
#if defined(__SANITIZE_ADDRESS__)
  error = "--channels keep loads a copy of the library per channel with dlmopen, which the address sanitizer's "
          "runtime does not follow: not in this build";
  return false;
#else
  return true;
#endif
}

// The streams: the linked library for the first, a copy of it for each other.
bool make_streams(const Options &opt, int channels, const nnhost::RecordInfo &info,
                  std::vector<std::unique_ptr<Stream>> &streams, std::string &error) {
  for (int c = 0; c < channels; ++c) {
    // Held by pointer, so a Stream keeps its address while the vector grows.
    auto s = std::make_unique<Stream>();
    const std::string who = label(size_t(c), size_t(channels));
    // The first stream uses the linked library, so a file processed as one channel never loads a
    // copy.
    if (c == 0) {
      s->calls = nntool::linked_suppressor();
    } else {
      s->copy = std::make_unique<nntool::SuppressorCopy>();
      if (!s->copy->load(error)) {
        error = who + error + " (a process holds copies for about 12 channels, 16 with " +
                "GLIBC_TUNABLES=glibc.rtld.nns=16: process the others with --channel N)";
        return false;
      }
      s->calls = s->copy->calls();
    }
    // Each stream gets a backend of its own, which is moved into its host.
    std::unique_ptr<nnhost::NsBackend> backend = nnhost::make_ns_backend(opt.host, error);
    if (!backend) return false;
    s->host.set_ns_backend(std::move(backend));
    // Reached with one stream only, since check_single_stream_options refuses --record for more;
    // two streams would otherwise write into the same folder.
    if (!opt.record.empty() && !s->host.record_to(opt.record, info, error)) return false;
    streams.push_back(std::move(s));
  }
  return true;
}

std::string summary(const Options &opt, const std::vector<std::unique_ptr<Stream>> &streams, int file_rate,
                    bool resample, double seconds, double wall) {
  std::string how = opt.host + " host, " + (opt.float_path ? "float" : "16-bit") + " tensors";
  if (streams.size() > 1) how += ", " + std::to_string(streams.size()) + " channels, each its own stream";
#ifdef NN_HOST_ONNX
  if (opt.host.compare(0, 5, "onnx:") == 0) how += ", OpenCV threads " + std::to_string(nnhost::nn_onnx_threads());
#endif
  std::string resampled;
  if (resample)
    resampled = "; resampled " + std::to_string(file_rate) + " Hz -> " + std::to_string(kSuppressorRate) +
                " Hz -> " + std::to_string(file_rate) + " Hz";
  char line[512];
  // The real-time factor is processing time over playing time: 10 s of audio done in 0.5 s gives
  // 0.05, and below 1 is faster than real time. The block count is the first stream's, not a sum.
  std::snprintf(line, sizeof line,
                "%s: %u blocks, %.3f s of audio, %.3f s wall, real-time factor %.4f (%s)%s; peak memory %.1f MB",
                kTool, streams[0]->blocks, seconds, wall, wall / seconds, how.c_str(), resampled.c_str(),
                peak_memory_mb());
  return line;
}

int denoise(const Options &opt) {
  std::string error;
  const std::string kReplay = "replay:";
  // Tested before anything is opened, because make_streams starts the recording and by then the
  // folder being replayed would be at risk.
  if (opt.host.compare(0, kReplay.size(), kReplay) == 0 && same_folder(opt.host.substr(kReplay.size()), opt.record))
    return nntool::fail(kTool, "--record " + opt.record + " is the folder being replayed");
  nntool::SoundReader reader;
  const bool keep = opt.channels == "keep";
  if (!reader.open(opt.in, {opt.channel, opt.mix, keep}, error)) return nntool::fail(kTool, error);
  if (!reader.warning().empty()) std::fprintf(stderr, "%s: warning: %s\n", kTool, reader.warning().c_str());
  const int channels = reader.read_channels();
  if (!check_single_stream_options(opt, channels, error)) return nntool::fail(kTool, error);
  const bool resample = reader.rate() != kSuppressorRate && !opt.no_resample;
  if (reader.rate() != kSuppressorRate && opt.no_resample)
    std::fprintf(stderr, "%s: warning: %s is sampled at %d Hz; the suppressor is made for %d Hz (--no-resample)\n",
                 kTool, opt.in.c_str(), reader.rate(), kSuppressorRate);
  // With --no-resample this is the file's own rate, so both stages are given equal rates on either
  // side.
  const int stream_rate = resample ? kSuppressorRate : reader.rate();
  // An estimate rounded to the nearest sample: 44100 frames at 44100 Hz give 16000. It sizes the
  // progress display and the spectrograms; the run itself ends when the streams are finished.
  const uint64_t stream_expected =
      resample ? uint64_t(double(reader.frames()) * kSuppressorRate / reader.rate() + 0.5) : uint64_t(reader.frames());
  int out_format = 0;
  // Settled before the outputs are claimed, so a format that cannot be written fails without
  // creating a file.
  if (!nntool::choose_output_format(opt.out, opt.format, reader.format(), reader.rate(), channels, out_format, error))
    return nntool::fail(kTool, error);

  // Claim the outputs first: an unwritable path fails before any work.
  nntool::OutputFile sound_file, png_file;
  if (!sound_file.create(opt.out, error)) return nntool::fail(kTool, error);
  if (!opt.spectrogram.empty() && !png_file.create(opt.spectrogram, error)) return nntool::fail(kTool, error);
  nntool::SoundWriter writer;
  // Samples go to the temporary path, so an early return leaves nothing unfinished under the name
  // the user gave.
  if (!writer.open(sound_file.temp_path(), out_format, reader.rate(), error, channels, opt.out))
    return nntool::fail(kTool, error);

#ifdef NN_HOST_ONNX
  if (opt.threads != kThreadsUnset) nnhost::nn_onnx_set_threads(opt.threads);
#endif
  nnhost::RecordInfo info;
  info.tool = kTool;
  info.strength = opt.strength;
  info.sample_rate = stream_rate;
  std::vector<std::unique_ptr<Stream>> streams;
  if (!make_streams(opt, channels, info, streams, error)) return nntool::fail(kTool, error);
  // One splitter and one joiner serve all streams: each stream asks for its channel by number and
  // hands its output back under the same number.
  nntool::ChannelSplitter splitter(reader, kReadFrames);
  nntool::ChannelJoiner joiner(writer, channels);
  for (int c = 0; c < channels; ++c) {
    Stream &s = *streams[size_t(c)];
    // c is captured by value because the source is called long after the loop variable has moved
    // on; the splitter is shared, hence the reference.
    auto source = [&splitter, c](float *out, long n, std::string &why) { return splitter.read(c, out, n, why); };
    // The rates are mirrored: the input stage goes from the file's rate to the stream's, and the
    // output stage goes back.
    if (!s.input.open(source, reader.rate(), stream_rate, kReadFrames, error) ||
        !s.output.open(joiner, c, stream_rate, reader.rate(), error))
      return nntool::fail(kTool, error);
  }
  // Opening the library is the last step of the setup. The failures above can simply return, as no
  // library is open yet.
  for (size_t c = 0; c < streams.size(); ++c) {
    Stream &s = *streams[c];
    if (s.calls.open(s.host.lib(), 0, 0, 0, 0, 0) != 0) {
      // Called on all streams, the failed one included; is_open limits the library's close to
      // those that were opened.
      for (auto &other : streams) other->close();
      return nntool::fail(kTool, label(c, streams.size()) + "the suppressor could not be set up: " + s.host.error());
    }
    s.is_open = true;
  }

  Spectrograms spec;
  if (!opt.spectrogram.empty()) {
    spec.in = std::make_unique<nntool::SpectrogramColumns>(stream_expected);
    spec.out = std::make_unique<nntool::SpectrogramColumns>(stream_expected);
  }
  // Rounds up, with the latency added because the output needs that many samples more: 16000 + 384
  // = 16384 samples are exactly 16 blocks, and one sample more would make 17.
  const uint64_t expected_blocks = (stream_expected + kLatency + kBlock - 1) / kBlock;
  // Only the block loop is timed, not the setup or the final writing. A steady clock is unaffected
  // by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  bool ok = run_blocks(opt, streams, expected_blocks, spec, error);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Needed after a failed run as well, so it comes before ok is looked at.
  for (auto &s : streams) s->close();
  if (!opt.record.empty()) {
    std::string why;
    // The recording is finished even when the run failed, but its message is used only if there is
    // no earlier one, so the first cause is what the user sees.
    if (!streams[0]->host.finish_recording(why) && ok) {
      ok = false;
      error = why;
    }
  }
  if (!ok) return nntool::fail(kTool, error);

  // The writer has to be closed before the commit, so that the temporary file is complete when it
  // takes its final name.
  if (!writer.close(error)) return nntool::fail(kTool, error);
  if (spec.in) {
    spec.in->finish();
    spec.out->finish();
    // Written before either output is committed, so a picture that cannot be produced leaves OUT
    // as it was.
    if (!nntool::write_spectrogram_png(png_file.temp_path(), *spec.in, *spec.out, stream_rate, error))
      return nntool::fail(kTool, error);
  }
  if (!sound_file.commit(error)) return nntool::fail(kTool, error);
  if (spec.in && !png_file.commit(error)) return nntool::fail(kTool, error);

  // Looking at the first stream is enough for the mismatch test below, since a replay is refused
  // with more than one.
  const nnhost::NsBackend &used = *streams[0]->host.ns_backend();
  const std::string report = used.report();
  if (!report.empty()) std::printf("%s\n", report.c_str());
  const uint64_t file_frames = streams[0]->input.file_frames();
  if (!opt.quiet)
    std::printf("%s\n", summary(opt, streams, reader.rate(), resample, double(file_frames) / reader.rate(), wall).c_str());
  // Goes to standard error and is shown with --quiet too.
  if (joiner.full_scale() > 0)
    std::fprintf(stderr, "%s: warning: %llu of %llu output samples are at full scale (-32768 or 32767): clipped\n",
                 kTool, static_cast<unsigned long long>(joiner.full_scale()),
                 static_cast<unsigned long long>(joiner.samples_written()));
  // Comes after the commits on purpose: a mismatch has its own exit status, and OUT stays
  // available for comparison.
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
               "Documentation: /usr/share/doc/libtavimor-nn-dev/ (models.md: what an ONNX model must look\n"
               "like; host-contract.md), docs/ in the source tree. Example models: /usr/share/tavimor-nn/models/.\n\n"
               "Exit status: 0 done; 1 failed (nothing written); 2 usage error; 3 a replay found the\n"
               "library handing over other tensors than recorded (OUT is written).",
               kTool};
  app.footer(nntool::kPartialFileNote);
  app.add_option("IN", opt.in, "input sound file")->required();
  app.add_option("OUT", opt.out,
                 "output sound file in the format its extension names, 16-bit where the format holds\n"
                 "samples: " + nntool::writable_format_names() + " (none: WAV)")
      ->required();
  app.add_option("--strength", opt.strength, "suppression strength in percent: 0 = dry, 100 = fully processed")
      ->check(CLI::Range(0u, 100u))
      ->capture_default_str();
  app.add_option("--host", opt.host,
                 "what answers the network calls: transparent (gives the input back), spectral (a classical\n"
                 "noise-floor tracker standing in for the network), replay:DIR (recorded answers), or\n"
                 "onnx:MODEL.onnx (a model run by OpenCV's dnn module; contract in models.md)")
      ->capture_default_str();
  app.add_option("--record", opt.record,
                 "write what the library hands the host, and the answers, into DIR: one .npy per tensor\n"
                 "with a leading block axis, and meta.json");
  app.add_flag("--float", opt.float_path, "exchange float tensors with the host (default: 16-bit fixed point)");
  auto *channel = app.add_option("--channel", opt.channel, "of a file with several channels, use channel N (1-based)")
                      ->check(CLI::PositiveNumber);
  // CLI11 applies an exclusion in both directions, so --channel, --mix and --channels rule each
  // other out, whichever comes first on the command line.
  auto *mix = app.add_flag("--mix", opt.mix, "of a file with several channels, use their average")->excludes(channel);
  app.add_option("--channels", opt.channels,
                 "keep: every channel its own stream, each through its own copy of the library (dlmopen),\n"
                 "all written to OUT sample-aligned; about 12 channels at most (glibc's namespaces and\n"
                 "static TLS), 16 with GLIBC_TUNABLES=glibc.rtld.nns=16")
      ->check(CLI::IsMember({"keep"}))
      ->excludes(channel)
      ->excludes(mix);
  app.add_option("--format", opt.format,
                 "write OUT in this format whatever its extension; same: IN's format and encoding")
      ->check(CLI::IsMember([] {
        // The lambda is called on the spot, so the accepted names are the writer's own list plus
        // same, and a format added there is accepted here without a change.
        std::vector<std::string> names = nntool::writable_formats();
        names.push_back("same");
        return names;
      }()));
  app.add_flag("--no-resample", opt.no_resample,
               "process a file of another rate as it is, as if it were 16 kHz (the output suffers)");
  app.add_option("--spectrogram", opt.spectrogram, "write a PNG with the input and output spectrograms");
  app.add_option("--threads", opt.threads,
                 "threads OpenCV runs an onnx: model on; 0 = every core (the default on a PC; one thread\n"
                 "on armhf)")
      ->check(CLI::Range(0, 1024));
  auto *quiet = app.add_flag("--quiet", opt.quiet, "no progress and no summary line (warnings and errors stay)");
  // These words must stay in line with what parse_progress_mode understands, because run_blocks
  // does not look at its result.
  app.add_option("--progress", opt.progress,
                 "auto: a bar with the time elapsed and left on a terminal, else a line on standard error\n"
                 "every --progress-every seconds; bar; lines; none")
      ->check(CLI::IsMember({"auto", "bar", "lines", "none"}))
      ->capture_default_str()
      ->excludes(quiet);
  app.add_option("--progress-every", opt.progress_every, "seconds between two progress lines (0: every block)")
      ->check(CLI::Range(0.0, 3600.0))
      ->capture_default_str();
  // A result of 0 or more is an exit status and ends the program here; a negative one means that
  // the options are ready and work can start.
  if (int rc = nntool::parse_arguments(app, argc, argv); rc >= 0) return rc;
  return denoise(opt);
}
