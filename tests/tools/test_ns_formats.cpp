// SPDX-License-Identifier: BSD-3-Clause
// ns_denoise on real files: every format libsndfile reads, the format OUT is
// written in, channel choices (every channel its own stream with --channels
// keep), other sample rates (resampled to 16 kHz and back), and memory that
// does not grow with the length of the file.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tooltest::run_tool;

// Tones inside the band the transparent host gives back exactly (375 Hz to
// 4.3 kHz at 16 kHz), faded in and out over 64 ms; about 0.33 at peak.
std::vector<float> in_band_tones(size_t n, int rate) {
  constexpr std::pair<double, double> kTones[] = {{500.0, 0.05},  {1000.0, 0.08}, {1700.0, 0.05},
                                                  {2437.5, 0.06}, {3100.0, 0.05}, {3900.0, 0.04}};
  const size_t fade = size_t(rate) * 64 / 1000;
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    double v = 0.0;
    for (auto [hz, amp] : kTones) v += amp * std::sin(6.283185307179586 * hz * double(i) / rate);
    const size_t edge = std::min(i, n - 1 - i);
    if (edge < fade) v *= 0.5 - 0.5 * std::cos(3.141592653589793 * double(edge) / double(fade));
    x[i] = float(v);
  }
  return x;
}

// How y relates to x: the lag (within +-16) of the largest correlation, the
// gain g of the best fit g * x at lag 0, and the SNR of y against g * x.
struct Fit {
  int lag = 0;
  double gain = 0.0, snr_db = 0.0;
};
Fit fit(const std::vector<float> &x, const std::vector<float> &y) {
  constexpr int kMaxLag = 16;
  const size_t n = std::min(x.size(), y.size());
  auto correlation = [&](int lag) {
    double s = 0.0;
    for (size_t i = kMaxLag; i + kMaxLag < n; ++i) s += double(x[i]) * y[size_t(std::ptrdiff_t(i) + lag)];
    return s;
  };
  Fit f;
  double best = -1.0;
  for (int lag = -kMaxLag; lag <= kMaxLag; ++lag)
    if (std::fabs(correlation(lag)) > best) best = std::fabs(correlation(lag)), f.lag = lag;
  double xx = 0.0, xy = 0.0;
  for (size_t i = 0; i < n; ++i) xx += double(x[i]) * x[i], xy += double(x[i]) * y[i];
  f.gain = xy / xx;
  double e = 0.0;
  for (size_t i = 0; i < n; ++i) e += (y[i] - f.gain * x[i]) * (y[i] - f.gain * x[i]);
  f.snr_db = 10.0 * std::log10(f.gain * f.gain * xx / e);
  return f;
}

struct FormatCase {
  const char *name;
  int format;  // of IN
  int rate;
  int channels;  // channel 2 holds -0.5 x channel 1
  std::vector<std::string> flags;
  int status;
  const char *message;  // expected in stderr ("" for none)
  int out_format;       // of OUT
  double gain;          // of OUT against channel 1
  double min_snr_db;    // NAN: not checked (--no-resample)
};

constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// Measured SNRs: 16-bit 68.9 dB at 16 kHz and 68.8 dB resampled; one channel
// at half level 62.8 dB, a mix at quarter level 56.6 dB; 8-bit 33.2 dB;
// Vorbis 28.3 dB. The bounds leave a few dB.
const FormatCase kFormatCases[] = {
    {"wav16_16k", kWav16, 16000, 1, {}, 0, "", kWav16, 1.0, 64.0},
    {"wav_u8_16k", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 16000, 1, {}, 0, "", kWav16, 1.0, 30.0},
    {"wav24_44k", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 1, {}, 0, "", kWav16, 1.0, 60.0},
    {"wav_float_48k", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, {}, 0, "", kWav16, 1.0, 60.0},
    {"wav_double_22k", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 22050, 1, {}, 0, "", kWav16, 1.0, 60.0},
    {"wav16_48k", kWav16, 48000, 1, {}, 0, "", kWav16, 1.0, 60.0},
    {"flac16_48k", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1, {}, 0, "", kWav16, 1.0, 60.0},
    {"ogg_vorbis_16k", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 16000, 1, {}, 0, "", kWav16, 1.0, 25.0},
    {"flac24_44k_same", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 44100, 1, {"--format", "same"}, 0, "",
     SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0, 60.0},
    {"stereo_refused", kWav16, 16000, 2, {}, 1,
     "found 2 channels; the suppressor takes one: choose it with --channel N (1 to 2) or average them with --mix", 0,
     0.0, 0.0},
    {"stereo_channel2", kWav16, 16000, 2, {"--channel", "2"}, 0, "", kWav16, -0.5, 58.0},
    {"stereo_mix_44k", kWav16, 44100, 2, {"--mix"}, 0, "", kWav16, 0.25, 50.0},
    {"channel_out_of_range", kWav16, 16000, 2, {"--channel", "3"}, 1, "--channel 3, but the file has 2 channels", 0,
     0.0, 0.0},
    {"channel_and_mix", kWav16, 16000, 2, {"--channel", "1", "--mix"}, 2, "excludes", 0, 0.0, 0.0},
    {"no_resample_48k", kWav16, 48000, 1, {"--no-resample"}, 0,
     "is sampled at 48000 Hz; the suppressor is made for 16000 Hz (--no-resample)", kWav16, NAN, NAN},
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class NsDenoiseFormats : public testing::TestWithParam<FormatCase> {};

// Each file comes out at its own rate, as long as it went in, lined up with
// it to the sample, and as clean as its encoding allows; or is refused with a
// message that says what to do.
TEST_P(NsDenoiseFormats, ComesOutAlignedAtItsRateOrIsRefused) {
  const FormatCase &c = GetParam();
  const std::string dir = tooltest::fresh_dir(std::string("format_") + c.name);
  const size_t frames = size_t(c.rate) * 3 / 2 + 77;
  const std::vector<float> x = in_band_tones(frames, c.rate);
  std::vector<float> interleaved;
  for (float v : x) {
    interleaved.push_back(v);
    if (c.channels == 2) interleaved.push_back(-0.5f * v);
  }
  tooltest::write_sound(dir + "/in", interleaved, c.channels, c.rate, c.format);
  std::vector<std::string> args = {dir + "/in", dir + "/out", "--host", "transparent"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const auto r = run_tool(NS_DENOISE, args);
  ASSERT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.status != 0) {
    EXPECT_FALSE(tooltest::exists(dir + "/out"));
    return;
  }
  const bool resampled = c.rate != 16000 && std::isfinite(c.min_snr_db);
  const std::string note = "resampled " + std::to_string(c.rate) + " Hz -> 16000 Hz -> " + std::to_string(c.rate) + " Hz";
  EXPECT_EQ(r.out.find(note) != std::string::npos, resampled) << r.out;

  const tooltest::Sound y = tooltest::read_sound(dir + "/out");
  EXPECT_EQ(y.format, c.out_format);
  EXPECT_EQ(y.rate, c.rate);
  ASSERT_EQ(y.channels, 1);
  ASSERT_EQ(y.samples.size(), frames);
  if (!std::isfinite(c.min_snr_db)) return;
  const Fit f = fit(x, y.samples);
  EXPECT_EQ(f.lag, 0);
  EXPECT_NEAR(f.gain, c.gain, 0.01);
  EXPECT_GT(f.snr_db, c.min_snr_db);
}

INSTANTIATE_TEST_SUITE_P(Cases, NsDenoiseFormats, testing::ValuesIn(kFormatCases),
                         [](const testing::TestParamInfo<FormatCase> &i) { return std::string(i.param.name); });

struct OutCase {
  const char *name;
  const char *out;  // file name of OUT
  int rate;         // of IN (16-bit WAV)
  std::vector<std::string> flags;
  int status;
  const char *message;  // expected in stderr ("" for none)
  int out_format;       // of OUT
  double min_snr_db;    // against IN, at lag 0 and gain 1 (transparent host)
};

// Measured SNRs: 16-bit 68.9 dB, Vorbis 28.3 dB, Opus 4.1 dB (it codes what
// is heard, not the waveform).
const OutCase kOutCases[] = {
    {"wav", "out.wav", 16000, {}, 0, "", kWav16, 64.0},
    {"flac", "out.flac", 16000, {}, 0, "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 64.0},
    {"ogg", "out.ogg", 16000, {}, 0, "", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 25.0},
    {"upper_case_oga", "OUT.OGA", 16000, {}, 0, "", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 25.0},
    {"opus", "out.opus", 16000, {}, 0, "", SF_FORMAT_OGG | SF_FORMAT_OPUS, 2.0},
    {"aiff_44k", "out.aiff", 44100, {}, 0, "", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 60.0},
    {"no_extension", "out", 16000, {}, 0, "", kWav16, 64.0},
    {"format_overrides_extension", "out.wav", 16000, {"--format", "flac"}, 0, "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
     64.0},
    {"unknown_extension", "out.xyz", 16000, {}, 1,
     "out.xyz: the extension .xyz names no format this tool writes (wav, flac, ogg,", 0, 0.0},
    {"unknown_format", "out.wav", 16000, {"--format", "mp4"}, 2, "--format", 0, 0.0},
    {"opus_at_44k", "out.opus", 44100, {}, 1, "Opus only supports sample rates", 0, 0.0},
};

void PrintTo(const OutCase &c, std::ostream *os) { *os << c.name; }

class NsDenoiseOutputFormats : public testing::TestWithParam<OutCase> {};

// OUT comes out in the format its extension names (or --format), as long as
// IN, lined up with it; a format that cannot be written is refused before
// any output appears.
TEST_P(NsDenoiseOutputFormats, FollowTheExtensionOrAreRefused) {
  const OutCase &c = GetParam();
  const std::string dir = tooltest::fresh_dir(std::string("out_format_") + c.name);
  const size_t frames = size_t(c.rate) * 3 / 2 + 77;
  const std::vector<float> x = in_band_tones(frames, c.rate);
  tooltest::write_sound(dir + "/in.wav", x, 1, c.rate, kWav16);
  std::vector<std::string> args = {dir + "/in.wav", dir + "/" + c.out, "--host", "transparent"};
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  const auto r = run_tool(NS_DENOISE, args);
  ASSERT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.status != 0) {
    EXPECT_EQ(tooltest::list_dir(dir), std::vector<std::string>{"in.wav"});
    return;
  }
  const tooltest::Sound y = tooltest::read_sound(dir + "/" + c.out);
  EXPECT_EQ(y.format, c.out_format);
  EXPECT_EQ(y.rate, c.rate);
  ASSERT_EQ(y.channels, 1);
  ASSERT_EQ(y.samples.size(), frames);
  const Fit f = fit(x, y.samples);
  EXPECT_EQ(f.lag, 0);
  EXPECT_GT(f.snr_db, c.min_snr_db);
}

INSTANTIATE_TEST_SUITE_P(Cases, NsDenoiseOutputFormats, testing::ValuesIn(kOutCases),
                         [](const testing::TestParamInfo<OutCase> &i) { return std::string(i.param.name); });

// Channel c (0-based) of interleaved 16-bit frames.
std::vector<int16_t> channel_of(const std::vector<int16_t> &frames, int channels, int c) {
  std::vector<int16_t> v;
  for (size_t i = size_t(c); i < frames.size(); i += size_t(channels)) v.push_back(frames[i]);
  return v;
}

std::vector<int16_t> read_pcm(const std::string &path, int &channels) {
  SF_INFO info{};
  SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << path;
  if (f == nullptr) return {};
  channels = info.channels;
  std::vector<int16_t> s(size_t(info.frames) * size_t(info.channels));
  EXPECT_EQ(sf_readf_short(f, s.data(), info.frames), info.frames);
  sf_close(f);
  return s;
}

// With --channels keep every channel is a stream of its own, through its own
// copy of the library: each channel of OUT is, bit for bit, what the run of
// that channel alone gives (--channel N), dither included, on both tensor
// paths and through the resampler. Three different signals, so that a stream
// reading another's samples or state would show.
TEST(NsDenoise, KeptChannelsEachGiveTheirOwnRunBitForBit) {
  const std::string dir = tooltest::fresh_dir("channels_keep");
  constexpr int kChannels = 3, kRate = 44100;
  const size_t frames = size_t(kRate) * 2 + 123;
  const std::vector<double> noise[kChannels] = {tooltest::white_noise(frames, 0.05, 1),
                                                tooltest::white_noise(frames, 0.1, 2),
                                                tooltest::white_noise(frames, 0.02, 3)};
  const std::vector<float> tones = in_band_tones(frames, kRate);
  std::vector<float> interleaved;
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < kChannels; ++c) interleaved.push_back(float((c == 1 ? -0.5 : 1.0) * tones[i] + noise[c][i]));
  tooltest::write_sound(dir + "/in.wav", interleaved, kChannels, kRate, kWav16);
  for (const char *path : {"", "--float"}) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = {dir + "/in.wav", dir + "/kept.wav", "--channels", "keep"};
    if (*path != '\0') args.push_back(path);
    const auto r = run_tool(NS_DENOISE, args);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's runtime does not follow dlmopen: the build says so.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--channels keep loads a copy of the library per channel"), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::list_dir(dir), std::vector<std::string>{"in.wav"});
    return;
#endif
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 channels, each its own stream"), std::string::npos) << r.out;
    int channels = 0;
    const auto kept = read_pcm(dir + "/kept.wav", channels);
    ASSERT_EQ(channels, kChannels);
    ASSERT_EQ(kept.size(), frames * kChannels);
    for (int c = 0; c < kChannels; ++c) {
      SCOPED_TRACE("channel " + std::to_string(c + 1));
      std::vector<std::string> one = {dir + "/in.wav", dir + "/one.wav", "--channel", std::to_string(c + 1)};
      if (*path != '\0') one.push_back(path);
      ASSERT_EQ(run_tool(NS_DENOISE, one).status, 0);
      int mono = 0;
      EXPECT_TRUE(channel_of(kept, kChannels, c) == read_pcm(dir + "/one.wav", mono));
    }
  }
}

// What needs a single stream is refused with several kept channels; a mono
// file kept is the plain run.
TEST(NsDenoise, KeptChannelsRefuseWhatNeedsOneStream) {
  const std::string dir = tooltest::fresh_dir("channels_keep_refused");
  tooltest::write_wav(dir + "/stereo.wav", std::vector<int16_t>(6000, 300), 2);
  tooltest::write_wav(dir + "/mono.wav", tooltest::to_pcm(tooltest::white_noise(5000, 2000.0, 4)));
  struct Case {
    std::vector<std::string> flags;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {{"--record", dir + "/rec"}, 1, "--record works on one stream; with --channels keep "},
      {{"--spectrogram", dir + "/s.png"}, 1, "--spectrogram works on one stream"},
      {{"--channel", "1"}, 2, "excludes"},
      {{"--mix"}, 2, "excludes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags[0]);
    std::vector<std::string> args = {dir + "/stereo.wav", dir + "/out.wav", "--channels", "keep"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = run_tool(NS_DENOISE, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::list_dir(dir), (std::vector<std::string>{"mono.wav", "stereo.wav"}));
  }
  ASSERT_EQ(run_tool(NS_DENOISE, {dir + "/mono.wav", dir + "/kept.wav", "--channels", "keep"}).status, 0);
  ASSERT_EQ(run_tool(NS_DENOISE, {dir + "/mono.wav", dir + "/plain.wav"}).status, 0);
  EXPECT_EQ(tooltest::read_wav(dir + "/kept.wav"), tooltest::read_wav(dir + "/plain.wav"));
}

// 48 kHz in, 48 kHz out with the transparent host: within 3 dB of the SNR of
// the same signal at 16 kHz (measured: 68.9 dB and 68.8 dB).
TEST(NsDenoise, ResampledRoundTripIsNearlyAsCleanAsTheNativeRate) {
  const std::string dir = tooltest::fresh_dir("resampled_round_trip");
  double snr[2] = {};
  const int rates[2] = {16000, 48000};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(rates[i]);
    const std::vector<float> x = in_band_tones(size_t(rates[i]) * 2 + 333, rates[i]);
    tooltest::write_sound(dir + "/in.wav", x, 1, rates[i], kWav16);
    const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--host", "transparent"});
    ASSERT_EQ(r.status, 0) << r.err;
    const tooltest::Sound y = tooltest::read_sound(dir + "/out.wav");
    ASSERT_EQ(y.rate, rates[i]);
    ASSERT_EQ(y.samples.size(), x.size());
    const Fit f = fit(x, y.samples);
    EXPECT_EQ(f.lag, 0);
    EXPECT_NEAR(f.gain, 1.0, 0.002);
    snr[i] = f.snr_db;
  }
  EXPECT_GT(snr[0], 64.0);
  EXPECT_GT(snr[1], snr[0] - 3.0);
}

// "peak memory X MB" of the summary line.
std::optional<double> peak_memory(const std::string &out) {
  const std::string key = "peak memory ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::stod(out.substr(at + key.size()));
}

// Peak heap of one run of the tool under the counting allocator, in MB.
#ifdef HEAP_COUNTER
std::optional<double> heap_peak(const std::string &report) {
  std::ifstream in(report);
  double bytes = -1.0;
  if (!(in >> bytes) || bytes < 0.0) return std::nullopt;
  return bytes / (1024.0 * 1024.0);
}
#endif

// The tool streams: four minutes of audio (7.7 MB as 16-bit, held several
// times over by a tool that loads the file) need no more memory than ten
// seconds. What is compared is what the tool controls: the growth of its
// peak resident memory (VmHWM, the summary line) between the two runs, and
// natively the heap it allocates (a counting allocator preloaded), whose
// peak is the same on every machine -- unlike the resident set, which counts
// whatever the system's shared libraries (OpenCV and its dependencies) map
// and touch: 14 to 26 MB on different Debian 12 machines for the same run.
// A spectrogram is drawn in both runs; its width is bounded, so it costs the
// same. (16 kHz keeps the test quick; the resampled path streams through the
// same stages.)
TEST(NsDenoise, MemoryDoesNotGrowWithTheFile) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed blocks back (up to 256 MB) before reusing
  // them, so every per-block allocation would show as growth; without that
  // quarantine the tool's memory is what it is natively, plus the shadow.
  const char *asan = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
#endif
  const std::string dir = tooltest::fresh_dir("memory");
  double resident[2] = {}, heap[2] = {};
  const int seconds[2] = {10, 240};
  constexpr int kRate = 16000;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(seconds[i]);
    tooltest::write_sound(dir + "/in.wav", in_band_tones(size_t(kRate) * size_t(seconds[i]), kRate), 1, kRate,
                          kWav16);
    const std::vector<std::string> args = {dir + "/in.wav", dir + "/out.wav", "--host", "transparent",
                                           "--spectrogram", dir + "/s.png"};
#ifdef HEAP_COUNTER
    // Through env(1), so that only the tool is counted, not the shell.
    const std::string report = dir + "/heap_" + std::to_string(seconds[i]) + ".txt";
    std::vector<std::string> counted = {"LD_PRELOAD=" HEAP_COUNTER, "NN_HEAP_REPORT=" + report, NS_DENOISE};
    counted.insert(counted.end(), args.begin(), args.end());
    const auto r = run_tool("/usr/bin/env", counted);
#else
    const auto r = run_tool(NS_DENOISE, args);
#endif
    ASSERT_EQ(r.status, 0) << r.err;
    const auto mb = peak_memory(r.out);
    ASSERT_TRUE(mb.has_value()) << r.out;
    resident[i] = *mb;
#ifdef HEAP_COUNTER
    const auto heap_mb = heap_peak(report);
    ASSERT_TRUE(heap_mb.has_value()) << "no heap report in " << report;
    heap[i] = *heap_mb;
#endif
  }
#ifdef __SANITIZE_ADDRESS__
  if (asan != nullptr) setenv("ASAN_OPTIONS", asan, 1); else unsetenv("ASAN_OPTIONS");
#endif
  EXPECT_LT(resident[1] - resident[0], 2.0) << "resident: 10 s " << resident[0] << " MB, 240 s " << resident[1]
                                            << " MB";
#ifdef HEAP_COUNTER
  // Measured: 9.1 MB (10 s) and 8.9 MB (240 s), of which the spectrogram
  // (columns, picture and PNG encoder) takes 8.6 MB; 0.3 MB without it, mostly
  // the shared libraries' start-up. A growth of 0.25 MB over 3751 blocks
  // would be 70 bytes kept per block.
  constexpr double kHeapGrowthMb = 0.25, kHeapPeakMb = 12.0;
  EXPECT_LT(heap[1] - heap[0], kHeapGrowthMb) << "heap: 10 s " << heap[0] << " MB, 240 s " << heap[1] << " MB";
  EXPECT_LT(heap[1], kHeapPeakMb);
  EXPECT_GT(heap[0], 0.0);
#else
  (void)heap;
#endif
}

}  // namespace
