// SPDX-License-Identifier: BSD-3-Clause
// The block calls of both tensor paths through the recording fake host, with
// the module state in view (white-box: linked against the static twin).
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "audio_ns_state.h"
#include "fake_host.h"
#include "tavimor_NS_lib.h"

namespace {

using fake::FakeHost;
using Block = std::array<int16_t, kBlockSamples>;
using BlockCall = int (*)(const int16_t *, int16_t *, unsigned int);

// Everything a block call may change.
struct ModuleState {
  // The float path keeps its recurrent state in hf and cf, the fixed path in h and c. The two sets
  // are held side by side, so a call on one path that touches the other's state shows up.
  std::vector<float> history, overlap, hf, cf;
  std::vector<int16_t> h, c;
  int32_t count;
  // Floats compare by value, not by bits: +0 equals -0, and a state holding a NaN is unequal even
  // to its own copy, so this works only while the buffers hold numbers.
  bool operator==(const ModuleState &o) const {
    return history == o.history && overlap == o.overlap && hf == o.hf && cf == o.cf &&
           h == o.h && c == o.c && count == o.count;
  }
};

// The braces fill ModuleState in declaration order. The four float vectors share one type, so a
// swapped pair would compile silently and restore() would then write each into the wrong buffer.
ModuleState capture() {
  return {{g_audio_data, g_audio_data + kWindowSamples},
          {outbuffer, outbuffer + kWindowSamples},
          {h0_float, h0_float + kStateValues},
          {c0_float, c0_float + kStateValues},
          {h0, h0 + kStateValues},
          {c0, c0 + kStateValues},
          audio_clac};
}

// Copies into the existing arrays, so addresses handed to the host stay valid. The rand() sequence
// and the cached second value of tavimor_generate_normal_random are not part of the state: tests
// that compare dithered output reseed, and rely on an even number of draws having left nothing
// cached.
void restore(const ModuleState &s) {
  std::copy(s.history.begin(), s.history.end(), g_audio_data);
  std::copy(s.overlap.begin(), s.overlap.end(), outbuffer);
  std::copy(s.hf.begin(), s.hf.end(), h0_float);
  std::copy(s.cf.begin(), s.cf.end(), c0_float);
  std::copy(s.h.begin(), s.h.end(), h0);
  std::copy(s.c.begin(), s.c.end(), c0);
  audio_clac = s.count;
}

// The time index runs on across blocks, so test_signal(1) continues test_signal(0) without a jump.
// The peak is at most 1.3 times the amplitude: 11700 for the default 9000, well inside 16 bits.
Block test_signal(int block_index, double amplitude = 9000.0) {
  Block b;
  for (int i = 0; i < kBlockSamples; ++i) {
    const double t = block_index * kBlockSamples + i;
    b[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(0.0723 * t) +
                                            0.3 * amplitude * std::sin(0.391 * t + 1.0)));
  }
  return b;
}

// Runs f once and returns what it printed. Captures cannot be nested, so f must not call stdout_of
// itself.
template <typename F>
std::string stdout_of(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// The module state as the library was loaded (captured before any test runs:
// it is constant-initialised), so every test starts from a fresh stream.
const ModuleState kAtLoad = capture();

// An open suppressor whose host answers with the arrays below.
class BlockTest : public ::testing::Test {
 protected:
  // Restoring first makes the tests independent of their order, since the module keeps its stream
  // state in globals that outlive each fixture.
  void SetUp() override {
    restore(kAtLoad);
    // Each index gets its own value, and the ranges do not meet (hidden stays at or below 0.25,
    // cell starts at 3), so swapped or shifted state arrays cannot go unnoticed.
    for (int i = 0; i < kStateValues; ++i) {
      hidden[i] = 0.25f - 0.001f * i;
      cell[i] = 3.0f + 0.01f * i;
    }
    logits.assign(kFeatures, 0.5f);
    // The lambda captures the fixture and reads logits, hidden, cell and fail at call time, so a
    // test can change them after SetUp without installing a new host function.
    host.raw_forward = [this](int32_t, const nn_tensor_buf *bufs) -> const nn_raw_outputs * {
      // The path shows in the input buffer's size.
      const bool float_path = bufs[0].size == sizeof(float) * kFeatures;
      // The output order depends on the path: the float path expects logits first, the fixed path
      // expects them last. The struct is a member because the caller uses the returned pointer
      // after the lambda has ended.
      answer = float_path ? nn_raw_outputs{{logits.data(), hidden.data(), cell.data()}}
                          : nn_raw_outputs{{hidden.data(), cell.data(), logits.data()}};
      return fail ? nullptr : &answer;
    };
    ASSERT_EQ(audio_net_ns_open(host.lib(), 1, 2, 3, 4, 5), 0);
    // Forgets the calls made while opening, so calls[0] is the test's first block.
    host.clear();
  }
  // Closes while host is still alive; the fixture's members are destroyed only after TearDown.
  void TearDown() override { audio_net_close(); }

  FakeHost host;
  std::array<float, kStateValues> hidden{}, cell{};
  std::vector<float> logits;
  nn_raw_outputs answer{};
  bool fail = false;
};

// Lets one test body run over both entry points; float_path selects the expected element size,
// state arrays and rounding.
struct PathCase {
  const char *name;
  BlockCall call;
  bool float_path;
};
const PathCase kPaths[] = {{"fixed16", &audio_net_ns_prcess, false},
                           {"float32", &audio_net_ns_prcess_float32, true}};

// The state entries are compared by address, not content: the host must be given the module's own
// arrays rather than temporary copies.
TEST_F(BlockTest, BufferListPointsAtInputAndTheModuleState) {
  for (const PathCase &p : kPaths) {
    SCOPED_TRACE(p.name);
    host.clear();
    Block in = test_signal(0), out{};
    ASSERT_EQ(p.call(in.data(), out.data(), 100), 0);
    const fake::Call &c = host.last(fake::kRawForward);
    EXPECT_EQ(c.lib, host.lib());
    EXPECT_EQ(c.words[0], static_cast<uint64_t>(host.raw_init_handle));
    ASSERT_EQ(c.tensors.size(), 3u);
    const void *state[2] = {p.float_path ? static_cast<void *>(h0_float) : h0,
                            p.float_path ? static_cast<void *>(c0_float) : c0};
    // Sizes are in bytes: 4112 features take 16448 as float and 8224 as 16-bit values; the 384
    // state values below take 1536 and 768.
    EXPECT_EQ(c.tensors[0].entry.size, p.float_path ? 16448u : 8224u);
    for (int i = 1; i < 3; ++i) {
      EXPECT_EQ(c.tensors[i].entry.data, state[i - 1]);
      EXPECT_EQ(c.tensors[i].entry.size, p.float_path ? 1536u : 768u);
    }
    for (const fake::TensorCopy &t : c.tensors) {
      EXPECT_EQ(t.entry.reserved0, 0u);
      EXPECT_EQ(t.entry.reserved3, 0u);
      EXPECT_EQ(t.entry.reserved4, 0u);
    }
  }
}

// The expected features come from the library's own Denoise, so this checks the window assembly,
// the scaling and the transport to the host, not the transform itself.
TEST_F(BlockTest, NetworkInputIsTheFeaturesInQ14OrAsFloat) {
  Block in = test_signal(0, 32000.0), out{};
  std::vector<float> window(kWindowSamples, 0.0f);
  // Rebuilds the window the call will form: the tail of the old window moves to the front as
  // history, and the new block follows it, scaled by 1/32768 so that -32768 becomes -1.0.
  std::copy(g_audio_data + kBlockSamples, g_audio_data + kWindowSamples, window.begin());
  for (int i = 0; i < kBlockSamples; ++i) window[kHistorySamples + i] = in[i] / 32768.0f;
  Denoise ref;
  ref.preprocess(window.data());
  const float *feat = &ref.feat[0][0][0];

  // Both paths shift the same history buffer, so without the restore between them the second call
  // would see a different window and the features could not match.
  const ModuleState before = capture();
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 100), 0);
  restore(before);
  ASSERT_EQ(audio_net_ns_prcess_float32(in.data(), out.data(), 100), 0);

  ASSERT_EQ(host.calls.size(), 2u);
  const auto *q14 = reinterpret_cast<const int16_t *>(host.calls[0].tensors[0].bytes.data());
  const auto *f32 = reinterpret_cast<const float *>(host.calls[1].tensors[0].bytes.data());
  for (int x = 0; x < kFeatures; ++x) {
    // In Q14 the value 1.0 is 16384, and halves round away from zero. The float path must pass the
    // features on bit for bit, hence memcmp in the next check.
    ASSERT_EQ(q14[x], std::lround(16384.0 * feat[x])) << "value " << x;
    ASSERT_EQ(std::memcmp(&f32[x], &feat[x], sizeof(float)), 0) << "value " << x;
  }
}

TEST_F(BlockTest, ReturnedStateIsStoredForTheNextBlock) {
  // One value returned by the host and its expected stored forms: times 32768 for the hidden
  // state, times 32 for the cell state. For example 0.25 gives 8192 and 8, while 1023.9 gives
  // 32764.8 as a cell value and so 32765.
  struct Value {
    float v;
    int16_t hidden_q15;
    int16_t cell_q5;
  };
  const float inf = INFINITY, nan = NAN;
  const Value table[] = {
      {1.5f / 32768, 2, 0},           // half: away from zero
      {-1.5f / 32768, -2, 0},
      {0.25f, 8192, 8},
      {-1.0f, -32768, -32},           // -1 fits Q15 exactly
      {1.0f, 32767, 32},              // saturates instead of wrapping
      {1023.9f, 32767, 32765},
      {1024.0f, 32767, 32767},
      {-5000.0f, -32768, -32768},
      {nan, 0, 0},                    // not finite: stored as 0
      {inf, 0, 0},
      {-inf, 0, 0},
  };
  constexpr int kRows = sizeof table / sizeof table[0];
  // The eleven rows repeat over the 384 entries, and both arrays receive the same values, so each
  // row is checked in both formats.
  for (int i = 0; i < kStateValues; ++i) hidden[i] = cell[i] = table[i % kRows].v;

  for (const PathCase &p : kPaths) {
    SCOPED_TRACE(p.name);
    host.clear();
    Block in = test_signal(1), out{};
    // The first call stores the returned state and the second sends it out again, so the second
    // recorded call shows what was kept. The block count stays far below 125, so no cell rescaling
    // interferes.
    ASSERT_EQ(p.call(in.data(), out.data(), 50), 0);
    ASSERT_EQ(p.call(in.data(), out.data(), 50), 0);
    const fake::Call &second = host.calls.at(1);
    for (int i = 0; i < kStateValues; ++i) {
      const Value &t = table[i % kRows];
      if (p.float_path) {
        const float want = std::isfinite(t.v) ? t.v : 0.0f;
        float h, c;
        std::memcpy(&h, second.tensors[1].bytes.data() + 4 * i, 4);
        std::memcpy(&c, second.tensors[2].bytes.data() + 4 * i, 4);
        ASSERT_EQ(h, want) << i;
        ASSERT_EQ(c, want) << i;
      } else {
        int16_t h, c;
        std::memcpy(&h, second.tensors[1].bytes.data() + 2 * i, 2);
        std::memcpy(&c, second.tensors[2].bytes.data() + 2 * i, 2);
        ASSERT_EQ(h, t.hidden_q15) << i;
        ASSERT_EQ(c, t.cell_q5) << i;
      }
    }
  }
}

// The processed part of a block follows from masks the test applies itself.
TEST_F(BlockTest, MasksAreTheLogisticOfTheLogitsAndOutputFollowsTheMix) {
  // The logits sweep from -3.0 to 3.12, giving masks of about 0.05 to 0.96. The period 613 keeps
  // neighbouring rows of features from getting equal masks.
  for (int x = 0; x < kFeatures; ++x) logits[x] = 0.01f * static_cast<float>(x % 613) - 3.0f;
  const Block in = test_signal(2);
  // Strength is not limited to 100: 150 gives s = 1.5, so the dry signal enters with weight -0.5.
  const unsigned strengths[] = {0, 37, 100, 150};
  for (const PathCase &p : kPaths) {
    for (unsigned strength : strengths) {
      SCOPED_TRACE(std::string(p.name) + " strength " + std::to_string(strength));
      // Expected: the test's own window, masks, synthesis, mix and dither.
      std::vector<float> window(kWindowSamples), y(outbuffer, outbuffer + kWindowSamples);
      // Both expectations start from the current globals, because each pass of the loop continues
      // the stream left by the one before. This must happen before the call under test changes
      // them.
      std::copy(g_audio_data + kBlockSamples, g_audio_data + kWindowSamples, window.begin());
      for (int i = 0; i < kBlockSamples; ++i) window[kHistorySamples + i] = in[i] / 32768.0f;
      Denoise ref;
      ref.preprocess(window.data());
      float *mask = &ref.feat[0][0][0];
      // The masks overwrite the features in place, since postprocess takes its input from the same
      // array.
      for (int x = 0; x < kFeatures; ++x)
        mask[x] = static_cast<float>(1.0 / (1.0 + std::exp(-logits[x])));
      ref.postprocess(y.data());
      const float s = strength / 100.0f;
      std::srand(1234);
      Block want;
      for (int n = 0; n < kBlockSamples; ++n) {
        // 1.5 is the constant sum of squared windows over the output range, the same value the
        // weight table test checks.
        const float wet = y[n] / 1.5f;
        float v = static_cast<float>(static_cast<double>(1.0f - s) * 32768.0 * window[n] +
                                     static_cast<double>(s) * 32768.0 * wet);
        v = static_cast<float>(v + tavimor_generate_normal_random(0.0, 1.0));
        // Clips to the symmetric range first, then drops the fraction toward zero: 100.9 becomes
        // 100 and -100.9 becomes -100.
        want[n] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32767.0f ? -32767.0f : v);
      }

      // Reseeding replays the dither just used for the expectation. It matches only if the call
      // draws one normal value per sample, in sample order.
      std::srand(1234);
      const int32_t count = audio_clac;
      Block out{};
      ASSERT_EQ(p.call(in.data(), out.data(), strength), 0);
      EXPECT_EQ(out, want);
      EXPECT_EQ(std::memcmp(outbuffer, y.data(), sizeof outbuffer), 0);
      EXPECT_EQ(std::memcmp(g_audio_data, window.data(), sizeof g_audio_data), 0);
      EXPECT_EQ(audio_clac, count + 1);
    }
  }
}

// The mix and the dither addition are evaluated in double precision. With
// magnitude masks of 0 the first 384 output positions carry exactly the
// overlap-add values the test plants, so it can pick dry and wet values for
// which a single-precision chain would truncate to another integer.
TEST_F(BlockTest, MixAndDitherAreEvaluatedInDoublePrecision) {
  logits.assign(kFeatures, -100.0f);  // logistic 0: the frames add nothing
  constexpr unsigned kStrength = 37;
  const float s = kStrength / 100.0f;
  constexpr unsigned kSeed = 777;
  std::srand(kSeed);
  // Draws the dither in advance so the search below can judge each candidate with the exact noise
  // value its sample will receive.
  std::vector<double> dither(kBlockSamples);
  for (double &d : dither) d = tavimor_generate_normal_random(0.0, 1.0);

  // The sum is rounded to float once before the dither and once after it; only the arithmetic in
  // between is double. Leaving out either rounding could change the truncated integer.
  auto in_double = [&](float dry, float wet, double d) {
    float v = static_cast<float>(static_cast<double>(1.0f - s) * 32768.0 * dry +
                                 static_cast<double>(s) * 32768.0 * wet);
    return static_cast<int16_t>(static_cast<float>(v + d));
  };
  auto in_single = [&](float dry, float wet, double d) {
    const float v = (1.0f - s) * 32768.0f * dry + s * 32768.0f * wet;
    return static_cast<int16_t>(v + static_cast<float>(d));
  };

  std::srand(4242);
  int telling = 0;
  Block want;
  for (int n = 0; n < kHistorySamples; ++n) {
    float dry = 0.0f, overlap = 0.0f;
    // Looks for a pair on which the two chains disagree. If 200 tries find none, the last pair is
    // still planted and checked, but does not count as telling.
    for (int tries = 0; tries < 200; ++tries) {
      // Dry stays within about 0.81 and overlap / 1.5 within about 0.87, so the mix at strength 37
      // stays below roughly 27300 and the lambdas need no clipping.
      dry = static_cast<float>(std::rand() % 20001 - 10000) / 12345.678f;
      overlap = static_cast<float>(std::rand() % 20001 - 10000) / 7654.321f;
      if (in_double(dry, overlap / 1.5f, dither[n]) != in_single(dry, overlap / 1.5f, dither[n]))
        break;
    }
    // Planted one block further on, because the call moves both buffers down by a block before
    // using them; the values then meet at output position n.
    g_audio_data[kBlockSamples + n] = dry;
    outbuffer[kBlockSamples + n] = overlap;
    want[n] = in_double(dry, overlap / 1.5f, dither[n]);
    telling += want[n] != in_single(dry, overlap / 1.5f, dither[n]);
  }
  ASSERT_GT(telling, 5) << "the planted values should tell the two precisions apart";

  // Returns to the seed of the precomputed dither; the search has used up rand() values in the
  // meantime.
  std::srand(kSeed);
  Block in{}, out{};
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), kStrength), 0);
  for (int n = 0; n < kHistorySamples; ++n) ASSERT_EQ(out[n], want[n]) << n;
}

// At strength 0 the output is the input delayed by the history length: out[384] carries first[0],
// and the last 384 samples of a block appear only at the start of the next one. The tolerance of 6
// covers dither of deviation 1 plus the truncation.
TEST_F(BlockTest, FirstBlockMixesSilentHistoryAndLagsBy384) {
  ASSERT_EQ(audio_clac, 0);
  const Block first = test_signal(0), second = test_signal(1);
  Block out{};
  ASSERT_EQ(audio_net_ns_prcess(first.data(), out.data(), 0), 0);
  for (int i = 0; i < kHistorySamples; ++i) {
    ASSERT_EQ(g_audio_data[i], 0.0f);
    // Strength 0: dry signal plus dither only.
    ASSERT_LE(std::abs(out[i]), 6) << i;
  }
  for (int i = kHistorySamples; i < kBlockSamples; ++i)
    ASSERT_LE(std::abs(out[i] - first[i - kHistorySamples]), 6) << i;
  ASSERT_EQ(audio_net_ns_prcess(second.data(), out.data(), 0), 0);
  for (int i = 0; i < kHistorySamples; ++i)
    ASSERT_LE(std::abs(out[i] - first[kBlockSamples - kHistorySamples + i]), 6) << i;
}

// Runs the same block from the same state and seed twice, once into a separate buffer and once
// onto itself. A call that wrote output before it had finished reading the input would differ.
TEST_F(BlockTest, InAndOutMayBeTheSameBuffer) {
  for (const PathCase &p : kPaths) {
    SCOPED_TRACE(p.name);
    const ModuleState before = capture();
    Block in = test_signal(3), separate{};
    std::srand(99);
    ASSERT_EQ(p.call(in.data(), separate.data(), 80), 0);
    restore(before);
    std::srand(99);
    ASSERT_EQ(p.call(in.data(), in.data(), 80), 0);
    EXPECT_EQ(in, separate);
  }
}

// A square wave between both extremes. An input of -32768 must come out no lower than -32767, and
// the dither pushes some of the 32767 samples over the upper limit.
TEST_F(BlockTest, FullScaleInputClipsSymmetrically) {
  Block in, out{};
  for (int i = 0; i < kBlockSamples; ++i) in[i] = (i / 7) % 2 ? INT16_MIN : INT16_MAX;
  bool hit_low = false, hit_high = false;
  for (int b = 0; b < 3; ++b) {
    ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 0), 0);
    for (int16_t v : out) {
      ASSERT_NE(v, INT16_MIN);
      hit_low |= v == -32767;
      hit_high |= v == 32767;
    }
  }
  EXPECT_TRUE(hit_low);
  EXPECT_TRUE(hit_high);
}

// Strength 0 is included because 0 times NaN is still NaN: the wet term must be dropped, not
// merely weighted by zero.
TEST_F(BlockTest, MixThatIsNotANumberPassesTheDrySignal) {
  // NaN logits make NaN masks, so the processed signal is NaN everywhere; the
  // output is then the dry term alone, plus the dither, truncated and clipped.
  logits.assign(kFeatures, NAN);
  const unsigned strengths[] = {0, 37, 100};
  for (const PathCase &p : kPaths) {
    for (unsigned strength : strengths) {
      SCOPED_TRACE(std::string(p.name) + " strength " + std::to_string(strength));
      // The previous round left NaN in the overlap buffer; starting again from the load state
      // keeps the cases independent.
      restore(kAtLoad);
      const Block in = test_signal(7);
      Block prime{};
      ASSERT_EQ(p.call(in.data(), prime.data(), 0), 0);  // a history that is not silent
      std::vector<float> window(kWindowSamples);
      std::copy(g_audio_data + kBlockSamples, g_audio_data + kWindowSamples, window.begin());
      for (int i = 0; i < kBlockSamples; ++i) window[kHistorySamples + i] = in[i] / 32768.0f;

      const float s = strength / 100.0f;
      std::srand(99);
      Block want;
      for (int n = 0; n < kBlockSamples; ++n) {
        float v = static_cast<float>(static_cast<double>(1.0f - s) * 32768.0 * window[n]);
        v = static_cast<float>(v + tavimor_generate_normal_random(0.0, 1.0));
        want[n] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32767.0f ? -32767.0f : v);
      }
      std::srand(99);
      Block out;
      // A recognisable fill, so a sample the call left unwritten shows up in the comparison.
      out.fill(0x1234);
      ASSERT_EQ(p.call(in.data(), out.data(), strength), 0);
      EXPECT_EQ(out, want);
    }
  }
}

// Every failing block call, with what the host or the caller got wrong: one
// error line, -1, out untouched and the module state exactly as before, so the
// next forward receives the state it would have received without the call.
TEST_F(BlockTest, FailuresChangeNothing) {
  // The three kNullArray values must stay last and consecutive: the loop tests them with >= and
  // subtracts kNullArray0 to get the output index, so kNullArray2 clears out[2].
  enum Fault { kForwardNull, kSlotCleared, kTableCleared, kClosed, kNullIn, kNullOut,
               kNullArray0, kNullArray1, kNullArray2 };
  struct Failure {
    BlockCall call;
    Fault fault;
    const char *line;
  };
  // The expected lines are compared in full, including the function name and number in the
  // message, so a change to either in the library must be repeated here.
  const Failure failures[] = {
      {&audio_net_ns_prcess, kForwardNull, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kForwardNull, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
      // The host cleared its forward slot, or its whole table, after set-up.
      {&audio_net_ns_prcess, kSlotCleared, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kSlotCleared, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
      {&audio_net_ns_prcess, kTableCleared, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kTableCleared, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
      {&audio_net_ns_prcess, kClosed, "[ERR][audio_net_ns_prcess]541:not inited\n"},
      {&audio_net_ns_prcess_float32, kClosed, "[ERR][audio_net_ns_prcess_float32]654:not inited\n"},
      {&audio_net_ns_prcess, kNullIn, "[ERR][audio_net_ns_prcess]530:invalid argument\n"},
      {&audio_net_ns_prcess, kNullOut, "[ERR][audio_net_ns_prcess]530:invalid argument\n"},
      {&audio_net_ns_prcess_float32, kNullIn, "[ERR][audio_net_ns_prcess_float32]645:invalid argument\n"},
      {&audio_net_ns_prcess_float32, kNullOut, "[ERR][audio_net_ns_prcess_float32]645:invalid argument\n"},
      {&audio_net_ns_prcess, kNullArray0, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess, kNullArray1, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess, kNullArray2, "[ERR][audio_net_ns_prcess]573:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kNullArray0, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kNullArray1, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
      {&audio_net_ns_prcess_float32, kNullArray2, "[ERR][audio_net_ns_prcess_float32]688:nn_t fail\n"},
  };
  // Some history and overlap to keep.
  Block in = test_signal(4), out{};
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 60), 0);

  // Keeps a copy of the normal answer, which the replacement below calls and each round
  // reinstates.
  const auto answer_forward = host.raw_forward;
  for (const Failure &f : failures) {
    SCOPED_TRACE(f.line + std::string(" fault ") + std::to_string(f.fault));
    if (f.fault == kClosed) {
      ASSERT_EQ(audio_net_close(), 0);
    }
    fail = f.fault == kForwardNull;
    // Declared outside the if, because the host function returns its address and the block call
    // reads it afterwards.
    nn_raw_outputs holed{};
    if (f.fault >= kNullArray0) {
      host.raw_forward = [&](int32_t h, const nn_tensor_buf *bufs) -> const nn_raw_outputs * {
        holed = *answer_forward(h, bufs);
        holed.out[f.fault - kNullArray0] = nullptr;
        return &holed;
      };
    }
    const nn_lib_ops *const table = host.lib()->ops;
    // The table is const, so the fault is planted by pointing ops at a changed copy. That copy
    // lives for one round only, hence the pointer is put back at the end of it.
    nn_lib_ops cleared = *table;
    cleared.nn_raw_forward = nullptr;
    if (f.fault == kSlotCleared) host.lib()->ops = &cleared;
    if (f.fault == kTableCleared) host.lib()->ops = nullptr;
    host.clear();
    // Taken after the fault is in place, so only the effect of the failing call itself is
    // compared, not that of closing.
    const ModuleState before = capture();
    Block other = test_signal(9), untouched;
    untouched.fill(0x5A5A);
    Block dst = untouched;
    const int16_t *src = f.fault == kNullIn ? nullptr : other.data();
    int16_t *sink = f.fault == kNullOut ? nullptr : dst.data();
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(f.call(src, sink, 100), -1); }), f.line);
    EXPECT_EQ(dst, untouched);
    EXPECT_TRUE(capture() == before);
    // Only these faults arise inside or after the forward call; the others must be detected before
    // the host is called.
    const bool reaches_host = f.fault == kForwardNull || f.fault >= kNullArray0;
    EXPECT_EQ(host.count(fake::kRawForward), reaches_host ? 1 : 0);
    // The host is repaired before reopening, because the open call goes through the same table.
    fail = false;
    host.raw_forward = answer_forward;
    host.lib()->ops = table;
    if (f.fault == kClosed) {
      ASSERT_EQ(audio_net_ns_open(host.lib(), 1, 2, 3, 4, 5), 0);
    }
  }
}

// Closing releases the network but keeps the stream: the first block on the new host must receive
// the state the old host returned, and the block count runs on.
TEST_F(BlockTest, CloseThenOpenContinuesTheStream) {
  Block in = test_signal(5), out{};
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 100), 0);
  const ModuleState after_first = capture();
  ASSERT_EQ(audio_net_close(), 0);

  FakeHost second;
  second.raw_forward = host.raw_forward;
  ASSERT_EQ(audio_net_ns_open(second.lib(), 1, 2, 3, 4, 5), 0);
  EXPECT_TRUE(capture() == after_first);
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 100), 0);
  const fake::Call &c = second.last(fake::kRawForward);
  EXPECT_EQ(std::memcmp(c.tensors[1].bytes.data(), after_first.h.data(), 768), 0);
  EXPECT_EQ(std::memcmp(c.tensors[2].bytes.data(), after_first.c.data(), 768), 0);
  EXPECT_EQ(audio_clac, after_first.count + 1);
  EXPECT_EQ(audio_net_close(), 0);  // before the second host goes away
}

// The fixed path raises the count and, when it reaches a multiple of 125, divides the cell state
// by a further 1024 and sets the count to 1. From there the next rescale is 124 blocks away. The
// float path only counts, so it can step past 125 without a rescale.
TEST_F(BlockTest, CellStateIsRescaledEvery124thBlockOnTheFixedPath) {
  for (int i = 0; i < kStateValues; ++i) cell[i] = 100.0f + i;
  struct Step {
    BlockCall call;
    int32_t count_before, count_after;
    bool rescaled;
  };
  const Step steps[] = {
      {&audio_net_ns_prcess, 123, 124, false},
      {&audio_net_ns_prcess, 124, 1, true},   // the 125th count
      {&audio_net_ns_prcess_float32, 124, 125, false},  // float path: no rule
      {&audio_net_ns_prcess, 249, 1, true},   // multiples of 125 again
  };
  Block in = test_signal(6), out{};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.count_before);
    audio_clac = s.count_before;
    // The float path must leave the fixed cell state alone, even at a count where the fixed path
    // would rescale it.
    const std::vector<int16_t> fixed_before(c0, c0 + kStateValues);
    ASSERT_EQ(s.call(in.data(), out.data(), 100), 0);
    EXPECT_EQ(audio_clac, s.count_after);
    if (s.call == &audio_net_ns_prcess_float32) {
      EXPECT_EQ(std::vector<int16_t>(c0, c0 + kStateValues), fixed_before);
      continue;
    }
    for (int i = 0; i < kStateValues; ++i) {
      // A returned 100 is normally stored as 100 * 32 = 3200; on a rescaling block it is stored as
      // 100 / 32 = 3.125, rounded to 3.
      const long want = s.rescaled ? std::lround((100.0 + i) / 32.0) : std::lround(32.0 * (100.0f + i));
      ASSERT_EQ(c0[i], std::min(want, 32767L)) << i;
    }
  }
}

// Two uniform draws give a radius and an angle, whose cosine and sine parts are two normal values.
// The test needs an empty cache at the start, otherwise the first call would return an older
// value.
TEST(NormalRandom, DrawsPairsAndCachesTheSecond) {
  std::srand(42);
  const int r1 = std::rand(), r2 = std::rand(), r3 = std::rand();
  // This can fail only for a draw of 0, whose logarithm is infinite: even a draw of 1 gives about
  // 4.7e-10.
  ASSERT_GT(r1 / 2147483647.0, 1e-10);
  const double radius = std::sqrt(-2.0 * std::log(r1 / 2147483647.0));
  const double theta = 6.283185307179586 * r2 / 2147483647.0;

  std::srand(42);
  EXPECT_EQ(tavimor_generate_normal_random(3.0, 2.0), 3.0 + 2.0 * (radius * std::cos(theta)));
  // The cached value takes the mean and deviation of the call that returns it.
  EXPECT_EQ(tavimor_generate_normal_random(-1.0, 0.5), -1.0 + 0.5 * (radius * std::sin(theta)));
  EXPECT_EQ(std::rand(), r3) << "the second call must not draw";
}

// The sum is flat at 1.5 where the frames fully overlap, then falls toward the end of the window,
// where later frames are still to come.
TEST(WeightTable, SumOfSquaredWindowsRoundedToSixDecimals) {
  for (int n = 0; n <= 1028; ++n) ASSERT_EQ(weight[n], 1.5f) << n;
  EXPECT_EQ(weight[1100], 1.459135f);
  EXPECT_EQ(weight[1200], 0.88795f);
  EXPECT_EQ(weight[1300], 0.14327f);
  EXPECT_EQ(weight[1400], 0.000006f);
  for (int n = 1404; n < kWindowSamples; ++n) EXPECT_EQ(weight[n], 0.0f) << n;
  // Against the definition, from the library's own window.
  for (int n = 0; n < kWindowSamples; ++n) {
    double sum = 0.0;
    // Frame starts go from 896 down to negative values, so the frames of earlier blocks that reach
    // into this window count as well. Starts after n are skipped by the inner test.
    for (int t = 896; t > n - kFftSize; t -= kHop)
      if (n - t >= 0 && n - t < kFftSize) sum += static_cast<double>(hannwin[n - t]) * hannwin[n - t];
    // The tolerance allows one unit in the sixth decimal, for sums that lie close to a rounding
    // boundary, plus the float representation error.
    ASSERT_NEAR(weight[n], std::round(sum * 1e6) / 1e6, 1.01e-6) << n;
  }
}

}  // namespace
