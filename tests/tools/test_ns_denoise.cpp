// ns_denoise end to end: the real suppressor library, the reference host and
// the tool, on small generated WAV files.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npy.h"
#include "ns_exchange.h"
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

// Recording a spectral run and replaying the recording gives the same output
// bit for bit, and the replay finds every handed-over tensor unchanged.
TEST(NsDenoise, RecordThenReplayIsBitIdentical) {
  const std::string dir = tooltest::fresh_dir("replay");
  const NoisyTone s = bursty_tone_in_noise();
  std::vector<double> two_seconds(s.noisy.begin(), s.noisy.begin() + 2 * kRate);
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(two_seconds));
  for (const Path &p : kPaths) {
    SCOPED_TRACE(p.name);
    const std::string rec = dir + "/rec_" + p.name;
    std::vector<std::string> a = {dir + "/in.wav", dir + "/recorded.wav", "--host", "spectral", "--record", rec};
    std::vector<std::string> b = {dir + "/in.wav", dir + "/replayed.wav", "--host", "replay:" + rec};
    a.insert(a.end(), p.flag.begin(), p.flag.end());
    b.insert(b.end(), p.flag.begin(), p.flag.end());
    const auto ra = run_tool(NS_DENOISE, a);
    ASSERT_EQ(ra.status, 0) << ra.err;
    const auto rb = run_tool(NS_DENOISE, b);
    ASSERT_EQ(rb.status, 0) << rb.err;
    EXPECT_NE(rb.out.find("matched the recording in 32 of 32"), std::string::npos) << rb.out;
    EXPECT_EQ(tooltest::read_wav(dir + "/recorded.wav"), tooltest::read_wav(dir + "/replayed.wav"));

    // The handed-over tensors keep the path's element type.
    nnhost::NpyArray input;
    std::string error;
    ASSERT_TRUE(nnhost::read_npy(rec + "/ns_000031_input.npy", input, error)) << error;
    EXPECT_EQ(input.type, p.flag.empty() ? nnhost::NpyType::kInt16 : nnhost::NpyType::kFloat32);
    EXPECT_EQ(input.shape, (std::vector<size_t>{2, 257, 8}));
    EXPECT_FALSE(tooltest::exists(rec + "/ns_000032_input.npy"));
  }
}

// The spectral host's state crosses blocks through the library's Q15 / Q5
// state: the hidden state carries its signature (-0.5 -> -16384) from block 1
// on, and the cell marker of 512 (Q5 16384) comes back from every block but
// the one after the periodic rescaling (block 124 of a fresh stream stores
// the cell state divided by 1024: the marker reads round(512 / 32) = 16).
TEST(NsDenoise, SpectralStateRoundTripsThroughTheFixedPointState) {
  const std::string dir = tooltest::fresh_dir("state");
  tooltest::write_wav(dir + "/in.wav", tooltest::to_pcm(bursty_tone_in_noise().noisy));
  const auto r = run_tool(NS_DENOISE, {dir + "/in.wav", dir + "/out.wav", "--record", dir + "/rec"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (unsigned block = 1; block < 141; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    nnhost::NpyArray h, c;
    std::string error;
    ASSERT_TRUE(nnhost::read_npy(nnhost::ns_file(dir + "/rec", block, "h0"), h, error)) << error;
    ASSERT_TRUE(nnhost::read_npy(nnhost::ns_file(dir + "/rec", block, "c0"), c, error)) << error;
    ASSERT_EQ(h.type, nnhost::NpyType::kInt16);
    EXPECT_EQ(h.i16[257], -16384);
    EXPECT_EQ(h.i16[258], 8192);
    EXPECT_EQ(c.i16[383], block == 125 ? 16 : 16384);
  }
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
     1, "found 2 channels, 16-bit PCM; accepted: mono 16-bit PCM WAV"},
    {"float_wav",
     [](const std::string &d) {
       tooltest::write_wav(d + "/in.wav", std::vector<int16_t>(2000, 7), 1, SF_FORMAT_FLOAT);
       return plain(d);
     },
     1, "found 1 channel, 32-bit float; accepted: mono 16-bit PCM WAV"},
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
    {"truncated_npy", [](const std::string &d) { return spoilt_replay(d, "ns_000001_mask_logits.npy", 1000); }, 1,
     "truncated: shape (2, 257, 8) needs 16448 data bytes, file holds 872"},
    {"wrong_shape_npy",
     [](const std::string &d) {
       auto args = spoilt_replay(d, "ns_000000_h.npy", 0);
       const std::vector<float> v(100, 0.5f);
       std::string error;
       EXPECT_TRUE(nnhost::write_npy(d + "/rec/ns_000000_h.npy", nnhost::NpyType::kFloat32, {100}, v.data(), error));
       return args;
     },
     1, "wrong shape: expected (2, 192) (384 values), found (100,) (100 values)"},
    {"replay_runs_out",
     [](const std::string &d) {
       auto args = spoilt_replay(d, "ns_000001_c.npy", 0);
       std::filesystem::remove(d + "/rec/ns_000003_mask_logits.npy");
       return args;
     },
     1, "holds no answer for block 3"},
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
