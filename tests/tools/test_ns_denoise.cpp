// SPDX-License-Identifier: BSD-3-Clause
// ns_denoise end to end: the real suppressor library, the reference host and
// the tool, on small generated WAV files.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npy.h"
#include "ns_exchange.h"
#include "recorder.h"
#include "tavimor_nn_version.h"
#include "tool_run.h"

namespace {

using tooltest::run_tool;

constexpr size_t kRate = 16000;

struct Path {
  const char *name;
  std::vector<std::string> flag;
};
const Path kPaths[] = {{"fixed16", {}}, {"float", {"--float"}}};

// Tones in bins 32, 78 and 112, inside the band (bins 12..137) where a mask
// of 1.35 / gain reconstructs the input exactly. They fade in and out over
// 64 ms: an abrupt start or end would spread energy over every bin.
std::vector<double> in_band_tones(size_t n) {
  constexpr size_t kFade = 1024;
  std::vector<double> x(n, 0.0);
  for (auto [hz, amp] : {std::pair{1000.0, 4000.0}, {2437.5, 3000.0}, {3500.0, 2500.0}}) {
    const auto t = tooltest::sine(n, hz, amp);
    for (size_t i = 0; i < n; ++i) x[i] += t[i];
  }
  for (size_t i = 0; i < kFade; ++i) {
    const double g = 0.5 - 0.5 * std::cos(3.141592653589793 * double(i) / kFade);
    x[i] *= g;
    x[n - 1 - i] *= g;
  }
  return x;
}

// A tone that comes and goes (0.5 s on, 0.25 s off) in steady white noise:
// 9 s, so the stream passes the 16-bit path's periodic cell-state rescaling.
struct NoisyTone {
  std::vector<double> clean, noisy;
};
NoisyTone bursty_tone_in_noise() {
  const size_t n = 9 * kRate;
  NoisyTone s{tooltest::sine(n, 1000.0, 6000.0), tooltest::white_noise(n, 1500.0, 7)};
  for (size_t i = 0; i < n; ++i) {
    if (i % (kRate * 3 / 4) >= kRate / 2) s.clean[i] = 0.0;
    s.noisy[i] += s.clean[i];
  }
  return s;
}

// With the transparent host the output is the input, sample for sample, up to
// the dither (one LSB, Gaussian) and the truncation toward zero: the error
// stays within a few LSB, and the 384-sample latency is gone (a one-sample
// shift would give errors in the thousands).
TEST(NsDenoise, TransparentHostReturnsTheInputSampleAligned) {
  const std::string dir = tooltest::fresh_dir("transparent");
  const auto x = in_band_tones(2 * kRate + 333);  // not a whole number of blocks
  const auto pcm = tooltest::to_pcm(x);
  tooltest::write_wav(dir + "/in.wav", pcm);
  for (const Path &p : kPaths) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args = {dir + "/in.wav", dir + "/out.wav", "--host", "transparent"};
    args.insert(args.end(), p.flag.begin(), p.flag.end());
    const auto r = run_tool(NS_DENOISE, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar without a terminal
    EXPECT_NE(r.out.find("ns_denoise: 32 blocks, 2.021 s of audio,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("real-time factor"), std::string::npos) << r.out;

    const auto y = tooltest::read_wav(dir + "/out.wav");
    ASSERT_EQ(y.size(), pcm.size());
    int worst = 0;
    double err2 = 0.0;
    for (size_t i = 0; i < y.size(); ++i) {
      const int e = y[i] - pcm[i];
      worst = std::max(worst, std::abs(e));
      err2 += double(e) * e;
    }
    EXPECT_LE(worst, 7);
    // Dither of one LSB plus truncation: about 1.2 LSB rms, an SNR of about
    // 70 dB for these tones (3800 rms).
    EXPECT_LT(std::sqrt(err2 / double(y.size())), 1.6);
  }
}

// The spectral host suppresses stationary noise: at 7.3 dB input SNR the
// output gains at least 12 dB on both tensor paths (about 15 dB measured).
TEST(NsDenoise, SpectralHostImprovesSnrOfToneInNoise) {
  const std::string dir = tooltest::fresh_dir("spectral");
  const NoisyTone s = bursty_tone_in_noise();
  const auto noisy = tooltest::to_pcm(s.noisy);
  tooltest::write_wav(dir + "/noisy.wav", noisy);
  const double before = tooltest::snr_db(s.clean, noisy);
  EXPECT_NEAR(before, 7.3, 0.3);
  for (const Path &p : kPaths) {
    SCOPED_TRACE(p.name);
    std::vector<std::string> args = {dir + "/noisy.wav", dir + "/out.wav", "--host", "spectral"};
    args.insert(args.end(), p.flag.begin(), p.flag.end());
    const auto r = run_tool(NS_DENOISE, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto y = tooltest::read_wav(dir + "/out.wav");
    ASSERT_EQ(y.size(), noisy.size());
    EXPECT_GT(tooltest::snr_db(s.clean, y) - before, 12.0);
  }
}

// Strength 0 gives the dry input back (dither aside) whatever the host says.
TEST(NsDenoise, StrengthZeroIsTheDryInput) {
  const std::string dir = tooltest::fresh_dir("strength0");
  const auto pcm = tooltest::to_pcm(tooltest::white_noise(kRate, 3000.0, 3));
  tooltest::write_wav(dir + "/in.wav", pcm);
  const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--strength", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto y = tooltest::read_wav(dir + "/out.wav");
  ASSERT_EQ(y.size(), pcm.size());
  for (size_t i = 0; i < y.size(); ++i) ASSERT_LE(std::abs(y[i] - pcm[i]), 6) << "sample " << i;
}

// One recorded stream, item by item.
std::vector<nnhost::NpyArray> read_stream(const std::string &path) {
  nnhost::NpyStreamReader s;
  std::string error;
  EXPECT_TRUE(s.open(path, error)) << error;
  std::vector<nnhost::NpyArray> items(s.count());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(s.read(i, items[i], error)) << error;
  return items;
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char *kStreams[] = {"input", "h0", "c0", "mask_logits", "h", "c"};

// The recording in the older layout, one file per block and tensor, as
// device dumps may come.
void split_into_block_files(const std::string &rec, const std::string &old) {
  std::filesystem::create_directories(old);
  for (const char *what : kStreams) {
    const auto items = read_stream(nnhost::ns_stream_file(rec, what));
    for (size_t b = 0; b < items.size(); ++b) {
      const auto &a = items[b];
      const void *data = a.type == nnhost::NpyType::kFloat32 ? static_cast<const void *>(a.f32.data()) : a.i16.data();
      std::string error;
      ASSERT_TRUE(nnhost::write_npy(nnhost::ns_file(old, unsigned(b), what), a.type, a.shape, data, error)) << error;
    }
  }
}

// Recording a spectral run and replaying the recording gives the same output
// bit for bit, and the replay finds every handed-over tensor unchanged, from
// the recorder's layout (seven files: a stream per tensor and meta.json) and
// from the older one file per block and tensor.
TEST(NsDenoise, RecordThenReplayIsBitIdentical) {
  const std::string dir = tooltest::fresh_dir("replay");
  const NoisyTone s = bursty_tone_in_noise();
  std::vector<double> two_seconds(s.noisy.begin(), s.noisy.begin() + 2 * kRate);
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(two_seconds));
  for (const Path &p : kPaths) {
    SCOPED_TRACE(p.name);
    const std::string rec = dir + "/rec_" + p.name, old = dir + "/old_" + p.name;
    std::vector<std::string> a = {dir + "/in.wav", dir + "/recorded.wav", "--host", "spectral", "--record", rec,
                                  "--strength", "80"};
    a.insert(a.end(), p.flag.begin(), p.flag.end());
    const auto ra = run_tool(NS_DENOISE, a);
    ASSERT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(tooltest::list_dir(rec),
              (std::vector<std::string>{"meta.json", "ns_c.npy", "ns_c0.npy", "ns_h.npy", "ns_h0.npy", "ns_input.npy",
                                        "ns_mask_logits.npy"}));
    const std::string path = p.flag.empty() ? "fixed" : "float";
    EXPECT_EQ(slurp(rec + "/meta.json"), "{\"tool\": \"ns_denoise\", \"version\": \"" TAVIMOR_NN_VERSION_STRING
                                         "\", \"kind\": \"suppressor\", \"path\": \"" + path +
                                         "\", \"strength\": 80, \"sample_rate\": 16000, \"blocks\": 32}\n");
    // The handed-over tensors keep the path's element type.
    const auto input = read_stream(nnhost::ns_stream_file(rec, "input"));
    ASSERT_EQ(input.size(), 32u);
    EXPECT_EQ(input[31].type, p.flag.empty() ? nnhost::NpyType::kInt16 : nnhost::NpyType::kFloat32);
    EXPECT_EQ(input[31].shape, (std::vector<size_t>{2, 257, 8}));
    split_into_block_files(rec, old);

    for (const std::string &from : {rec, old}) {
      SCOPED_TRACE(from);
      std::vector<std::string> b = {dir + "/in.wav", dir + "/replayed.wav", "--host", "replay:" + from,
                                    "--strength", "80"};
      b.insert(b.end(), p.flag.begin(), p.flag.end());
      const auto rb = run_tool(NS_DENOISE, b);
      ASSERT_EQ(rb.status, 0) << rb.err;
      EXPECT_NE(rb.out.find("matched the recording in 32 of 32"), std::string::npos) << rb.out;
      EXPECT_EQ(tooltest::read_wav(dir + "/recorded.wav"), tooltest::read_wav(dir + "/replayed.wav"));
    }
  }
}

// Replaying against other audio: the output is written, the status is 3, and
// the report names the first differing block, tensor and element with both
// values, and the largest difference. The audio differs from sample 600 on:
// with the 384 samples of history in front, that is window sample 984, which
// the frames 4..7 of block 0 (hop 128, 512 long) see, so frames 0..3 match and
// input[0][0][4] (channel 0, bin 0, frame 4) is the first element to differ.
TEST(NsDenoise, ReplayOfOtherAudioExitsWith3AndNamesTheFirstDifference) {
  const std::string dir = tooltest::fresh_dir("replay_other");
  const auto pcm = tooltest::to_pcm(tooltest::white_noise(kRate, 2000.0, 11));
  tooltest::write_wav(dir + "/a.wav", pcm);
  auto other = pcm;
  for (size_t i = 600; i < other.size(); ++i) other[i] = int16_t(other[i] / 2);
  tooltest::write_wav(dir + "/b.wav", other);
  ASSERT_EQ(run_tool(NS_DENOISE, {dir + "/a.wav", dir + "/a_out.wav", "--record", dir + "/rec"}).status, 0);
  const auto r = run_tool(NS_DENOISE, {dir + "/b.wav", dir + "/b_out.wav", "--host", "replay:" + dir + "/rec"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("matched the recording in 0 of 16; first difference: input[0][0][4] of block 0: recorded "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("; largest difference "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("differs from the recording"), std::string::npos) << r.err;
  EXPECT_EQ(tooltest::read_wav(dir + "/b_out.wav").size(), other.size());

  // A shorter run than the recorded one differs too (7808 samples: 8 blocks).
  tooltest::write_wav(dir + "/half.wav", std::vector<int16_t>(pcm.begin(), pcm.begin() + 7808));
  const auto half = run_tool(NS_DENOISE, {dir + "/half.wav", dir + "/half_out.wav", "--host", "replay:" + dir + "/rec"});
  EXPECT_EQ(half.status, 3) << half.err;
  EXPECT_NE(half.out.find("; the recording holds 16 blocks, the library handed over 8"),
            std::string::npos)
      << half.out;
  // Recording over the recording being replayed is refused.
  const auto over = run_tool(NS_DENOISE, {dir + "/a.wav", dir + "/x.wav", "--host", "replay:" + dir + "/rec",
                                          "--record", dir + "/rec/."});
  EXPECT_EQ(over.status, 1);
  EXPECT_NE(over.err.find("is the folder being replayed"), std::string::npos) << over.err;
}

// --- bad input ---------------------------------------------------------------

struct BadCase {
  const char *name;
  // Prepares dir and returns the arguments after the tool name.
  std::vector<std::string> (*prepare)(const std::string &dir);
  int status;
  const char *message;  // expected in stderr
};

std::vector<std::string> plain(const std::string &dir) { return {dir + "/in.wav", dir + "/out.wav"}; }

void good_input(const std::string &dir) { tooltest::write_wav(dir + "/in.wav", std::vector<int16_t>(3000, 100)); }

// A replay folder recorded from a good run, then one file spoilt.
std::vector<std::string> spoilt_replay(const std::string &dir, const char *file, size_t keep) {
  good_input(dir);
  const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/rec.wav", "--record", dir + "/rec"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string path = dir + "/rec/" + file;
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (keep > 0) bytes.resize(std::min(bytes.size(), keep));
  tooltest::write_text(path, bytes);
  return {dir + "/in.wav", dir + "/out.wav", "--host", "replay:" + dir + "/rec"};
}

// Replaces a float32 stream by count items of the given shape.
void rewrite_stream(const std::string &path, size_t count, const std::vector<size_t> &item) {
  size_t values = 1;
  for (size_t d : item) values *= d;
  const std::vector<float> v(values, 0.5f);
  nnhost::NpyStreamWriter w;
  std::string error;
  ASSERT_TRUE(w.open(path, nnhost::NpyType::kFloat32, item, error)) << error;
  for (size_t i = 0; i < count; ++i) ASSERT_TRUE(w.append(v.data(), error)) << error;
  ASSERT_TRUE(w.close(error)) << error;
}

const BadCase kBadCases[] = {
    {"not_a_wav",
     [](const std::string &d) {
       tooltest::write_text(d + "/in.wav", "this is text, not RIFF audio\n");
       return plain(d);
     },
     1, "not a readable sound file"},
    {"stereo",
     [](const std::string &d) {
       tooltest::write_wav(d + "/in.wav", std::vector<int16_t>(2000, 7), 2);
       return plain(d);
     },
     1, "found 2 channels; the suppressor takes one: choose it with --channel N (1 to 2) or average them with --mix"},
    {"empty_file",
     [](const std::string &d) {
       tooltest::write_text(d + "/in.wav", "");
       return plain(d);
     },
     1, "empty file (0 bytes)"},
    {"no_samples",
     [](const std::string &d) {
       tooltest::write_wav(d + "/in.wav", {});
       return plain(d);
     },
     1, "found a WAV with no samples"},
    {"missing_input", [](const std::string &d) { return plain(d); }, 1, "no such file"},
    // 3000 samples: 4 blocks; the stream's header takes 128 bytes.
    {"truncated_npy", [](const std::string &d) { return spoilt_replay(d, "ns_mask_logits.npy", 1000); }, 1,
     "ns_mask_logits.npy: truncated: shape (4, 2, 257, 8) needs 65792 data bytes, file holds 872"},
    {"wrong_shape_npy",
     [](const std::string &d) {
       auto args = spoilt_replay(d, "ns_h.npy", 0);
       rewrite_stream(d + "/rec/ns_h.npy", 4, {100});
       return args;
     },
     1, "replay: h of block 0: wrong shape: expected (2, 192) (384 values), found (100,) (100 values)"},
    {"replay_runs_out",
     [](const std::string &d) {
       auto args = spoilt_replay(d, "ns_c.npy", 0);
       rewrite_stream(d + "/rec/ns_mask_logits.npy", 3, {2, 257, 8});
       return args;
     },
     1, "holds no answer for block 3 ("},
    {"old_layout_runs_out",
     [](const std::string &d) {
       auto args = spoilt_replay(d, "ns_c.npy", 0);
       split_into_block_files(d + "/rec", d + "/old");
       std::filesystem::remove(d + "/old/ns_000003_mask_logits.npy");
       args.back() = "replay:" + d + "/old";
       return args;
     },
     1, "holds no answer for block 3 (" },
    {"unwritable_output",
     [](const std::string &d) {
       good_input(d);
       return std::vector<std::string>{d + "/in.wav", d + "/no/such/folder/out.wav"};
     },
     1, "cannot write"},
    {"unknown_host",
     [](const std::string &d) {
       good_input(d);
       auto a = plain(d);
       a.insert(a.end(), {"--host", "neural"});
       return a;
     },
     1, "unknown host \"neural\" (accepted: transparent, spectral, replay:DIR)"},
    {"strength_out_of_range",
     [](const std::string &d) {
       good_input(d);
       auto a = plain(d);
       a.insert(a.end(), {"--strength", "101"});
       return a;
     },
     2, "--strength"},
    {"missing_argument", [](const std::string &d) { return std::vector<std::string>{d + "/in.wav"}; }, 2,
     "OUT is required"},
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class NsDenoiseBadInput : public testing::TestWithParam<BadCase> {};

// Each a clear message on stderr, a non-zero status and no output file, not
// even a partial one.
TEST_P(NsDenoiseBadInput, FailsCleanlyAndWritesNothing) {
  const BadCase &c = GetParam();
  const std::string dir = tooltest::fresh_dir(std::string("bad_") + c.name);
  auto args = c.prepare(dir);
  args.insert(args.end(), {"--spectrogram", dir + "/spec.png"});
  const auto before = tooltest::list_dir(dir);
  const auto r = run_tool(NS_DENOISE, args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(tooltest::list_dir(dir), before);  // neither OUT, the picture nor a temporary file
}

INSTANTIATE_TEST_SUITE_P(Cases, NsDenoiseBadInput, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

// Output files get 0666 less the umask (the temporary file they are renamed
// from would be 0600); the recording too.
TEST(NsDenoise, OutputsGetTheUsualPermissions) {
  const std::string dir = tooltest::fresh_dir("mode");
  good_input(dir);
  for (const unsigned mask : {022u, 077u}) {
    const mode_t old = umask(mask);
    const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--spectrogram", dir + "/s.png",
                                         "--record", dir + "/rec"});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string f : {"/out.wav", "/s.png", "/rec/ns_input.npy", "/rec/meta.json"})
      EXPECT_EQ(tooltest::file_mode(dir + f), 0666u & ~mask) << f;
    std::filesystem::remove_all(dir + "/rec");
  }
}

// --version prints the project version; --help says what the suppressor
// takes, what the hosts are and what the exit statuses mean.
TEST(NsDenoise, VersionAndHelp) {
  for (const char *tool : {NS_DENOISE, PPVPD_ENCODE}) {
    const auto v = run_tool(tool, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, std::filesystem::path(tool).filename().string() + " (tavimor_nn) " TAVIMOR_NN_VERSION_STRING "\n");
    const auto h = run_tool(tool, {"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_NE(h.out.find("Exit status: 0 done; 1 failed"), std::string::npos) << h.out;
  }
  const auto h = run_tool(NS_DENOISE, {"--help"});
  EXPECT_NE(h.out.find("16 kHz mono 16-bit"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("spectral (a classical"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("3 a replay found"), std::string::npos) << h.out;
}

// The spectrogram is a PNG with both panels and the axes around them.
TEST(NsDenoise, SpectrogramIsAPngOfBothSignals) {
  const std::string dir = tooltest::fresh_dir("spectrogram");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(tooltest::white_noise(kRate, 2000.0, 5)));
  const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--spectrogram", dir + "/s.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ifstream png(dir + "/s.png", std::ios::binary);
  unsigned char head[24] = {};
  png.read(reinterpret_cast<char *>(head), sizeof head);
  ASSERT_EQ(std::string(reinterpret_cast<char *>(head) + 1, 3), "PNG");
  const unsigned height = unsigned(head[20]) << 24 | unsigned(head[21]) << 16 | unsigned(head[22]) << 8 | head[23];
  EXPECT_GT(height, 2u * 257u);  // two 257-bin panels plus axes
}

}  // namespace
