// SPDX-License-Identifier: BSD-3-Clause
// The detector calls through the recording fake host: error lines, every host
// argument, the resize decision, the count and scaling rules, and what a
// failed or closed set-up leaves behind.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DB_PPVPD.h"
#include "box_encoder.h"
#include "fake_host.h"
#include "ppvpd_internal.h"

namespace {

using fake::FakeHost;
using ppvpd_encoder::DetectorTensors;

constexpr nn_word kW[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};
constexpr nn_word kImage = 0xFEED;
constexpr int kRecords = 10;

template <typename F>
std::string stdout_of(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

int init_with(FakeHost &host) {
  return DB_PPVPD_init(host.lib(), kW[0], kW[1], kW[2], kW[3], kW[4], 416, 544);
}

uint64_t word(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Fails every allocation after the first `allowed` ones.
int g_allowed_allocations = 0;
void *failing_malloc(std::size_t bytes) {
  if (g_allowed_allocations <= 0) return nullptr;
  --g_allowed_allocations;
  return std::malloc(bytes);
}

struct FrameInfo {
  int32_t word[4];
};

// Seven separate boxes at level 1 with their logits out of order, and
// what a post-processor of its own makes of them.
class Api : public testing::Test {
 protected:
  Api() : tensors_(416, 544) {
    const float logits[7] = {0.5f, 2.5f, -0.5f, 3.0f, 1.0f, 0.0f, 1.5f};
    const int classes[4] = {1, 2, 3, 6};
    for (int i = 0; i < 7; ++i) {
      const float x = 10.0f + 55.0f * static_cast<float>(i);
      EXPECT_TRUE(tensors_.encode({x, 100, x + 40, 150, classes[i % 4], logits[i], 1}));
    }
    host_.forward_table = tensors_.table();
    std::memset(out_, 0x5A, sizeof out_);
  }

  void TearDown() override {
    stdout_of([] { DB_PPVPD_uninit(); });
    ppvpd_malloc = std::malloc;
  }

  // Records a post-processor of its own writes for the same tensors.
  std::vector<_PPVD_RESULT> reference(int width, int height, float **tensors) {
    PPVD_TOP *p = get_ppvpd(416, 544);
    EXPECT_EQ(p->init(), 0);
    const int n = p->PostProc(tensors);
    std::vector<_PPVD_RESULT> r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) p->get_ppvd_result(i, width, height, &r[static_cast<size_t>(i)]);
    release_ppvpd(p);
    return r;
  }

  bool untouched(int i) const {
    _PPVD_RESULT blank;
    std::memset(&blank, 0x5A, sizeof blank);
    return std::memcmp(&out_[i], &blank, sizeof blank) == 0;
  }

  FakeHost host_;
  DetectorTensors tensors_;
  FrameInfo info_{{0, 0, 1920, 1080}};
  _PPVD_RESULT out_[kRecords];
};

TEST_F(Api, CallsBeforeSetUpReportAndReachNoHost) {
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
            "[ERR][DB_PPVPD_process]58:not inited\n");
  EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_uninit(), -1); }),
            "[ERR][DB_PPVPD_uninit]90:not inited\n");
  EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_init(nullptr, 1, 2, 3, 4, 5, 416, 544), -1); }),
            "[ERR][DB_PPVPD_init]23:nn_lib not inited\n");
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(untouched(0));
}

TEST_F(Api, EveryHostArgumentInOrder) {
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(init_with(host_), 0); }), "");
  ASSERT_EQ(host_.calls.size(), 1u);
  const fake::Call &open = host_.calls[0];
  EXPECT_EQ(open.slot, fake::kOpen);
  ASSERT_EQ(open.words.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(open.words[i], kW[i]) << "word " << i;
  EXPECT_EQ(open.words[5], 1u);
  EXPECT_NE(open.words[6], 0u);  // where the handle goes

  host_.clear();
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
  ASSERT_EQ(host_.calls.size(), 2u);  // a 416 x 544 frame is not resized
  const fake::Call &image = host_.calls[0];
  EXPECT_EQ(image.slot, fake::kGetImage);
  ASSERT_EQ(image.words.size(), 2u);
  EXPECT_EQ(image.words[0], kImage);
  EXPECT_NE(image.words[1], 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(image.src.word[i], 0) << "descriptor handed in zeroed";
  const fake::Call &forward = host_.calls[1];
  EXPECT_EQ(forward.slot, fake::kForward);
  EXPECT_EQ(forward.words, (std::vector<uint64_t>{word(host_.open_handle), kImage}));

  host_.clear();
  EXPECT_EQ(DB_PPVPD_uninit(), 0);
  ASSERT_EQ(host_.calls.size(), 1u);
  EXPECT_EQ(host_.calls[0].slot, fake::kClose);
  EXPECT_EQ(host_.calls[0].words, std::vector<uint64_t>{word(host_.open_handle)});
  for (const fake::Call &c : host_.calls) EXPECT_EQ(c.lib, host_.lib());
}

TEST_F(Api, NullLibLeavesTheStoredSetUp) {
  ASSERT_EQ(init_with(host_), 0);
  host_.clear();
  EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_init(nullptr, 1, 2, 3, 4, 5, 64, 64), -1); }),
            "[ERR][DB_PPVPD_init]23:nn_lib not inited\n");
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
  EXPECT_EQ(host_.last(fake::kForward).words[0], word(host_.open_handle));
}

TEST_F(Api, OpenFailsOnlyOnANegativeResult) {
  struct Case {
    int result;
    bool ok;
  };
  for (const Case c : {Case{-5, false}, Case{-1, false}, Case{0, true}, Case{7, true}}) {
    SCOPED_TRACE(c.result);
    FakeHost host;
    host.open_result = c.result;  // the handle is written either way
    host.forward_table = tensors_.table();
    const std::string printed = stdout_of([&] { EXPECT_EQ(init_with(host), c.ok ? 0 : -1); });
    EXPECT_EQ(printed, c.ok ? "" : "[ERR][DB_PPVPD_init]30:nn_open failed\n");
    EXPECT_EQ(host.calls.size(), 1u);
    // After a failed open the handle is forgotten: no frame reaches the host.
    const std::string processed =
        stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 2, out_), c.ok ? 2 : -1); });
    EXPECT_EQ(processed, c.ok ? "" : "[ERR][DB_PPVPD_process]58:not inited\n");
    EXPECT_EQ(host.count(fake::kForward), c.ok ? 1 : 0);
    stdout_of([] { DB_PPVPD_uninit(); });
  }
}

TEST_F(Api, MemoryFailuresCloseTheModelAndForgetTheHandle) {
  struct Case {
    int allowed;  // allocations that succeed: the object, then its table
    const char *line;
  };
  const Case cases[] = {
      {0, "[ERR][DB_PPVPD_init]38:postproccess creat failed\n"},
      {1, "[ERR][DB_PPVPD_init]41:postproccess init failed\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    host_.clear();
    g_allowed_allocations = c.allowed;
    ppvpd_malloc = failing_malloc;
    // A post-processor whose table failed is released again (the leak checker
    // of the sanitizer build sees to that).
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(init_with(host_), -1); }), c.line);
    ppvpd_malloc = std::malloc;
    ASSERT_EQ(host_.calls.size(), 2u);
    EXPECT_EQ(host_.calls[1].slot, fake::kClose);
    EXPECT_EQ(host_.calls[1].words, std::vector<uint64_t>{word(host_.open_handle)});
    // No frame is processed without a table, and there is nothing left to close.
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
              "[ERR][DB_PPVPD_process]58:not inited\n");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_uninit(), -1); }),
              "[ERR][DB_PPVPD_uninit]90:not inited\n");
    EXPECT_EQ(host_.calls.size(), 2u);
  }
}

TEST_F(Api, ResizeUnlessTheFrameIs416By544) {
  struct Case {
    nn_image_desc desc;
    bool host_writes;
    bool resized;
  };
  const Case cases[] = {
      {{{0x77, 0x88, 416, 544}}, true, false},
      {{{0x77, 0x88, 544, 416}}, true, true},
      {{{0x77, 0x88, 416, 480}}, true, true},
      {{{1, 2, 1920, 1080}}, true, true},
      {{{0, 0, 0, 0}}, false, true},  // left untouched: the size reads 0
  };
  ASSERT_EQ(init_with(host_), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.desc.word[2] << " x " << c.desc.word[3]);
    host_.clear();
    host_.image_desc = c.desc;
    host_.get_image_writes = c.host_writes;
    EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
    ASSERT_EQ(host_.calls.size(), c.resized ? 3u : 2u);
    EXPECT_EQ(host_.calls.front().slot, fake::kGetImage);
    EXPECT_EQ(host_.calls.back().slot, fake::kForward);
    if (!c.resized) continue;
    const fake::Call &resize = host_.calls[1];
    EXPECT_EQ(resize.slot, fake::kResizeImage);
    EXPECT_EQ(resize.lib, host_.lib());
    EXPECT_EQ(resize.words, (std::vector<uint64_t>{word(host_.open_handle), 1}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(resize.src.word[i], c.desc.word[i]) << "src word " << i;
    const int32_t rect[4] = {0, 0, 416, 544};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(resize.dst.word[i], rect[i]) << "dst word " << i;
  }
}

TEST_F(Api, CountRulesAndScalingToTheCallersImage) {
  DetectorTensors three(416, 544);
  ASSERT_TRUE(three.encode({20, 20, 60, 60, 2, 1.0f, 0}));
  ASSERT_TRUE(three.encode({200, 300, 260, 380, 6, 2.0f, 1}));
  ASSERT_TRUE(three.encode({300, 100, 400, 200, 3, 0.25f, 2}));
  DetectorTensors none(416, 544);
  struct Case {
    const char *name;
    float **tensors;
    int max_count;
    int written;
  };
  const Case cases[] = {
      {"7 boxes, room for 5", tensors_.table(), 5, 5},
      {"3 boxes, room for 10", three.table(), 10, 3},
      {"room for none", three.table(), 0, 0},
      {"negative room", three.table(), -4, 0},
      {"no boxes", none.table(), 10, 0},
  };
  host_.image_desc = {{0, 0, 640, 480}};  // the host's frame size does not scale the boxes
  ASSERT_EQ(init_with(host_), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(out_, 0x5A, sizeof out_);
    host_.clear();
    host_.forward_table = c.tensors;
    // The caller's image size and records are needed only where there is room.
    const int32_t *info = c.max_count > 0 ? info_.word : nullptr;
    _PPVD_RESULT *records = c.max_count > 0 ? out_ : nullptr;
    EXPECT_EQ(DB_PPVPD_process(kImage, info, c.max_count, records), c.written);
    EXPECT_EQ(host_.count(fake::kForward), 1);  // the network runs whatever the room
    const std::vector<_PPVD_RESULT> want = reference(1920, 1080, c.tensors);
    for (int i = 0; i < kRecords; ++i) {
      if (i >= c.written) {
        EXPECT_TRUE(untouched(i)) << "record " << i;
        continue;
      }
      EXPECT_EQ(std::memcmp(&out_[i], &want[static_cast<size_t>(i)], 24), 0) << "record " << i;
      const auto *caller = reinterpret_cast<const unsigned char *>(&out_[i]) + 24;
      for (int b = 0; b < 264; ++b) ASSERT_EQ(caller[b], 0x5A) << "record " << i << " byte " << 24 + b;
    }
  }
  // The five written of seven are the best five, best first.
  host_.forward_table = tensors_.table();
  ASSERT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), 5);
  const uint32_t percent[5] = {95, 92, 81, 73, 62};  // logits 3, 2.5, 1.5, 1, 0.5
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out_[i].confidence, percent[i]) << i;
  EXPECT_GT(out_[0].left, 416u);  // scaled to 1920 across, not to the network input
}

TEST_F(Api, NullTableFromForwardWritesNothing) {
  ASSERT_EQ(init_with(host_), 0);
  host_.forward_table = nullptr;
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
            "[ERR][DB_PPVPD_process]72:nn_forward failed\n");
  for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(untouched(i)) << i;
  // The set-up stays usable.
  host_.forward_table = tensors_.table();
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), 5);
}

TEST_F(Api, UninitForgetsTheHandle) {
  ASSERT_EQ(init_with(host_), 0);
  EXPECT_EQ(DB_PPVPD_uninit(), 0);
  host_.clear();
  EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_uninit(), -1); }),
            "[ERR][DB_PPVPD_uninit]90:not inited\n");
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
            "[ERR][DB_PPVPD_process]58:not inited\n");
  EXPECT_TRUE(host_.calls.empty());
  // A new set-up works again.
  ASSERT_EQ(init_with(host_), 0);
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), 5);
}

// A host that clears its close slot (or its table) after set-up cannot be
// asked to close: uninit and a second init release the set-up without a jump
// to address 0, and the library reads as not set up.
TEST_F(Api, CloseSlotClearedAfterSetUpIsNotCalled) {
  for (const bool whole_table : {false, true}) {
    for (const bool by_reinit : {false, true}) {
      SCOPED_TRACE(std::string(whole_table ? "table" : "slot") + (by_reinit ? " reinit" : " uninit"));
      FakeHost host, next;
      nn_lib_ops table = *host.lib()->ops;
      host.lib()->ops = &table;
      ASSERT_EQ(init_with(host), 0);
      if (whole_table) host.lib()->ops = nullptr;
      table.nn_close = nullptr;
      if (by_reinit) {
        ASSERT_EQ(init_with(next), 0);
        EXPECT_EQ(DB_PPVPD_uninit(), 0);
        EXPECT_EQ(next.count(fake::kClose), 1);
      } else {
        EXPECT_EQ(DB_PPVPD_uninit(), 0);
      }
      EXPECT_EQ(stdout_of([] { EXPECT_EQ(DB_PPVPD_uninit(), -1); }),
                "[ERR][DB_PPVPD_uninit]90:not inited\n");
      EXPECT_EQ(host.count(fake::kClose), 0);
    }
  }
}

// A host may be gone once its set-up is released: nothing reads it again
// (the sanitizer build sees a read of the freed host).
TEST_F(Api, ReleasedHostIsNotReadAgain) {
  auto gone = std::make_unique<FakeHost>();
  ASSERT_EQ(init_with(*gone), 0);
  ASSERT_EQ(DB_PPVPD_uninit(), 0);
  gone.reset();
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
            "[ERR][DB_PPVPD_process]58:not inited\n");
  ASSERT_EQ(init_with(host_), 0);
  EXPECT_EQ(host_.count(fake::kClose), 0);
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
}

TEST_F(Api, SecondInitClosesTheEarlierSetUpThroughItsOwnHost) {
  FakeHost first;
  first.open_handle = 0x11;
  first.forward_table = tensors_.table();
  ASSERT_EQ(init_with(first), 0);
  host_.open_handle = 0x22;
  ASSERT_EQ(init_with(host_), 0);
  ASSERT_EQ(first.count(fake::kClose), 1);
  EXPECT_EQ(first.last(fake::kClose).lib, first.lib());
  EXPECT_EQ(first.last(fake::kClose).words[0], 0x11u);
  EXPECT_EQ(host_.count(fake::kClose), 0);
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
  EXPECT_EQ(host_.last(fake::kForward).words[0], 0x22u);
  EXPECT_EQ(DB_PPVPD_uninit(), 0);
  EXPECT_EQ(host_.last(fake::kClose).words[0], 0x22u);
  EXPECT_EQ(first.calls.size(), 2u);  // its nn_open and its nn_close
}

// Calls the detector refuses, each with its line: nothing is written, and the
// set-up serves the next frame exactly as before.
TEST_F(Api, RefusedFramesWriteNothingAndKeepTheSetUp) {
  ASSERT_EQ(init_with(host_), 0);
  const std::vector<_PPVD_RESULT> want = reference(1920, 1080, tensors_.table());
  // kCleared: the host cleared a slot (hole: 5, 6 or 7) or its whole table
  // (hole -1) after set-up; the frame fails as a failed forward.
  enum Fault { kNoInfo, kNoRecords, kHoleInTable, kCleared };
  struct Case {
    Fault fault;
    int hole;  // tensor entry left null, or the slot cleared
    bool reaches_forward;
    const char *line;
  };
  const char *const forward_failed = "[ERR][DB_PPVPD_process]72:nn_forward failed\n";
  std::vector<Case> cases = {{kNoInfo, 0, false, "[ERR][DB_PPVPD_process]55:invalid argument\n"},
                             {kNoRecords, 0, false, "[ERR][DB_PPVPD_process]55:invalid argument\n"}};
  for (int e = 0; e < 2 * kPpvpdLevels; ++e) cases.push_back({kHoleInTable, e, true, forward_failed});
  for (int slot : {-1, int{fake::kGetImage}, int{fake::kResizeImage}, int{fake::kForward}})
    cases.push_back({kCleared, slot, false, forward_failed});
  const nn_lib_ops *const table = host_.lib()->ops;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.line) + " entry " + std::to_string(c.hole));
    float *holed[2 * kPpvpdLevels];
    std::memcpy(holed, tensors_.table(), sizeof holed);
    if (c.fault == kHoleInTable) holed[c.hole] = nullptr;
    host_.forward_table = c.fault == kHoleInTable ? holed : tensors_.table();
    nn_lib_ops cleared = *table;
    if (c.hole == fake::kGetImage) cleared.nn_get_image = nullptr;
    if (c.hole == fake::kResizeImage) cleared.nn_resize_image = nullptr;
    if (c.hole == fake::kForward) cleared.nn_forward = nullptr;
    if (c.fault == kCleared) host_.lib()->ops = c.hole < 0 ? nullptr : &cleared;
    host_.clear();
    const int32_t *info = c.fault == kNoInfo ? nullptr : info_.word;
    _PPVD_RESULT *records = c.fault == kNoRecords ? nullptr : out_;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info, 5, records), -1); }), c.line);
    EXPECT_EQ(host_.count(fake::kForward), c.reaches_forward ? 1 : 0);
    if (!c.reaches_forward) {
      EXPECT_TRUE(host_.calls.empty());
    }
    for (int i = 0; i < kRecords; ++i) EXPECT_TRUE(untouched(i)) << i;

    host_.lib()->ops = table;
    host_.forward_table = tensors_.table();
    ASSERT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(std::memcmp(&out_[i], &want[static_cast<size_t>(i)], 24), 0) << "record " << i;
    std::memset(out_, 0x5A, sizeof out_);
  }
}

// Set-ups that cannot stand: a host table that lacks a slot the detector
// calls (line 30, nothing called, the earlier set-up kept), or a network size
// the post-processor cannot size (line 38, the model closed again).
TEST_F(Api, SetUpThatCannotStandFailsCleanly) {
  FakeHost earlier;
  earlier.forward_table = tensors_.table();
  ASSERT_EQ(init_with(earlier), 0);

  for (int missing = -1; missing < 5; ++missing) {
    SCOPED_TRACE("missing slot " + std::to_string(missing));
    FakeHost host;
    nn_lib_ops table = *host.lib()->ops;
    switch (missing) {
      case -1: host.lib()->ops = nullptr; break;
      case 0: table.nn_open = nullptr; break;
      case 1: table.nn_get_image = nullptr; break;
      case 2: table.nn_resize_image = nullptr; break;
      case 3: table.nn_forward = nullptr; break;
      case 4: table.nn_close = nullptr; break;
    }
    if (missing >= 0) host.lib()->ops = &table;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(init_with(host), -1); }),
              "[ERR][DB_PPVPD_init]30:nn_open failed\n");
    EXPECT_TRUE(host.calls.empty());
  }
  earlier.clear();
  EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, kRecords, out_), 7);
  EXPECT_EQ(earlier.count(fake::kForward), 1);

  struct Size {
    int width, height;
  };
  // One row of the finest grid (height 8) puts width / 8 cells in it: 48 planes
  // of 44,739,242 cells are the most that 32-bit offsets hold.
  const Size bad[] = {{0, 544},          {416, 0},       {-8, 544},          {416, -1},
                      {65535, 65535},    {INT32_MAX, INT32_MAX}, {8, INT32_MAX}, {INT32_MIN, 544},
                      {357913944, 8}};
  for (const Size &b : bad) {
    SCOPED_TRACE(std::to_string(b.width) + " x " + std::to_string(b.height));
    FakeHost host;
    host.forward_table = tensors_.table();
    EXPECT_EQ(stdout_of([&] {
                EXPECT_EQ(DB_PPVPD_init(host.lib(), 1, 2, 3, 4, 5, b.width, b.height), -1);
              }),
              "[ERR][DB_PPVPD_init]38:postproccess creat failed\n");
    ASSERT_EQ(host.calls.size(), 2u);  // nn_open, then nn_close of that model
    EXPECT_EQ(host.calls[1].slot, fake::kClose);
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(DB_PPVPD_process(kImage, info_.word, 5, out_), -1); }),
              "[ERR][DB_PPVPD_process]58:not inited\n");
  }
  for (const Size &good : {Size{1, 1}, Size{7, 7}, Size{416, 544}, Size{1920, 1080}, Size{357913943, 8}}) {
    SCOPED_TRACE(std::to_string(good.width) + " x " + std::to_string(good.height));
    FakeHost host;
    EXPECT_EQ(DB_PPVPD_init(host.lib(), 1, 2, 3, 4, 5, good.width, good.height), 0);
    EXPECT_EQ(DB_PPVPD_uninit(), 0);
  }
}

}  // namespace
