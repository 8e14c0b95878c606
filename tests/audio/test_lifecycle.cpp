// SPDX-License-Identifier: BSD-3-Clause
// Set-up and release of the suppressor through the recording fake host.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "fake_host.h"

namespace {

using fake::FakeHost;

constexpr nn_word kW[5] = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555};

int open_with(FakeHost &host) {
  return audio_net_ns_open(host.lib(), kW[0], kW[1], kW[2], kW[3], kW[4]);
}

// Runs f and returns what it printed on standard output.
template <typename F>
std::string stdout_of(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST(Lifecycle, OpenPassesTheWordsAndCloseReleasesTheHandle) {
  FakeHost host;
  std::string printed = stdout_of([&] { EXPECT_EQ(open_with(host), 0); });
  EXPECT_EQ(printed, "");
  ASSERT_EQ(host.calls.size(), 2u);

  const fake::Call &init = host.calls[0];
  EXPECT_EQ(init.slot, fake::kRawInit);
  EXPECT_EQ(init.lib, host.lib());
  ASSERT_EQ(init.words.size(), 4u);
  EXPECT_EQ(init.words[0], kW[0]);
  EXPECT_EQ(init.words[1], 3u);  // descriptor count

  const fake::Call &load = host.calls[1];
  EXPECT_EQ(load.slot, fake::kRawLoad);
  EXPECT_EQ(load.lib, host.lib());
  const std::vector<uint64_t> want_load = {static_cast<uint64_t>(host.raw_init_handle),
                                           kW[1], kW[2], kW[3], kW[4], 1};
  EXPECT_EQ(load.words, want_load);

  EXPECT_EQ(audio_net_close(), 0);
  ASSERT_EQ(host.count(fake::kRawClose), 1);
  EXPECT_EQ(host.last(fake::kRawClose).lib, host.lib());
  EXPECT_EQ(host.last(fake::kRawClose).words[0], static_cast<uint64_t>(host.raw_init_handle));

  // The released handle is forgotten: a second close reports and stays off the host.
  printed = stdout_of([] { EXPECT_EQ(audio_net_close(), -1); });
  EXPECT_EQ(printed, "[ERR][audio_net_close]762:not inited\n");
  EXPECT_EQ(host.count(fake::kRawClose), 1);
}

TEST(Lifecycle, DescriptorTableIsThreeRecordsOf288Bytes) {
  FakeHost host;
  ASSERT_EQ(open_with(host), 0);
  const std::vector<nn_tensor_cfg> &cfg = host.last(fake::kRawInit).cfg;
  ASSERT_EQ(cfg.size() * sizeof(nn_tensor_cfg), 864u);

  struct Want {
    const char *name;
    int32_t dims[4], word4, word5, frac_bits, word7;
  };
  const Want want[3] = {
      {"input", {8, 257, 2, 1}, 16, 16, 14, 1},
      {"h0", {1, 192, 1, 2}, 16, 2, 15, 1},
      {"c0", {1, 192, 1, 2}, 16, 2, 5, 1},
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    char name[256] = {};
    std::strcpy(name, want[i].name);
    EXPECT_EQ(std::memcmp(cfg[i].name, name, sizeof name), 0) << "name not zero-filled";
    for (int d = 0; d < 4; ++d) EXPECT_EQ(cfg[i].dims[d], want[i].dims[d]) << "dim " << d;
    EXPECT_EQ(cfg[i].word4, want[i].word4);
    EXPECT_EQ(cfg[i].word5, want[i].word5);
    EXPECT_EQ(cfg[i].frac_bits, want[i].frac_bits);
    EXPECT_EQ(cfg[i].word7, want[i].word7);
  }
  EXPECT_EQ(audio_net_close(), 0);
}

TEST(Lifecycle, NullLibReportsAndTouchesNothing) {
  FakeHost first;
  ASSERT_EQ(open_with(first), 0);
  first.clear();

  const std::string printed = stdout_of(
      [] { EXPECT_EQ(audio_net_ns_open(nullptr, 1, 2, 3, 4, 5), -1); });
  EXPECT_EQ(printed, "[ERR][audio_net_ns_open]508:nn_lib not inited\n");
  EXPECT_TRUE(first.calls.empty());

  // The stored pointer and handle are still those of the first open.
  EXPECT_EQ(audio_net_close(), 0);
  ASSERT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(first.calls[0].slot, fake::kRawClose);
  EXPECT_EQ(first.calls[0].lib, first.lib());
  EXPECT_EQ(first.calls[0].words[0], static_cast<uint64_t>(first.raw_init_handle));
}

TEST(Lifecycle, CloseBeforeAnyOpenReports) {
  const std::string printed = stdout_of([] { EXPECT_EQ(audio_net_close(), -1); });
  EXPECT_EQ(printed, "[ERR][audio_net_close]762:not inited\n");
}

TEST(Lifecycle, FailedInitReportsAndSkipsTheLoad) {
  FakeHost host;
  host.raw_init_result = 7;
  host.raw_init_writes_handle = false;
  const std::string printed = stdout_of([&] { EXPECT_EQ(open_with(host), -1); });
  EXPECT_EQ(printed, "[ERR][audio_net_ns_open]514:nn_raw_init failed\n");
  EXPECT_EQ(host.count(fake::kRawLoad), 0);
  // No handle was written, so there is nothing to close.
  EXPECT_EQ(stdout_of([] { EXPECT_EQ(audio_net_close(), -1); }),
            "[ERR][audio_net_close]762:not inited\n");
  EXPECT_EQ(host.count(fake::kRawClose), 0);
}

TEST(Lifecycle, FailedLoadKeepsTheInstanceForClose) {
  FakeHost host;
  host.raw_load_result = -3;
  const std::string printed = stdout_of([&] { EXPECT_EQ(open_with(host), -1); });
  EXPECT_EQ(printed, "[ERR][audio_net_ns_open]521:nn_raw_init failed\n");
  EXPECT_EQ(audio_net_close(), 0);
  ASSERT_EQ(host.count(fake::kRawClose), 1);
  EXPECT_EQ(host.last(fake::kRawClose).words[0], static_cast<uint64_t>(host.raw_init_handle));
}

// Set-ups that cannot stand: the host failed in nn_raw_init after writing a
// handle, or its table lacks a slot the suppressor calls. Each reports the 514
// line, leaves the library not set up, and (for a bad table) calls nothing.
TEST(Lifecycle, SetUpThatCannotStandLeavesTheLibraryNotSetUp) {
  enum Fault { kInitFailsAfterWriting, kNoTable, kNoInit, kNoLoad, kNoForward, kNoClose };
  const Fault faults[] = {kInitFailsAfterWriting, kNoTable, kNoInit, kNoLoad, kNoForward, kNoClose};
  for (Fault f : faults) {
    SCOPED_TRACE(f);
    FakeHost host;
    nn_lib_ops table = *host.lib()->ops;
    switch (f) {
      case kInitFailsAfterWriting:
        host.raw_init_result = 1;  // the handle is written all the same
        break;
      case kNoTable:
        host.lib()->ops = nullptr;
        break;
      case kNoInit:
        table.nn_raw_init = nullptr;
        break;
      case kNoLoad:
        table.nn_raw_load = nullptr;
        break;
      case kNoForward:
        table.nn_raw_forward = nullptr;
        break;
      case kNoClose:
        table.nn_raw_close = nullptr;
        break;
    }
    if (f != kInitFailsAfterWriting && f != kNoTable) host.lib()->ops = &table;
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(open_with(host), -1); }),
              "[ERR][audio_net_ns_open]514:nn_raw_init failed\n");
    EXPECT_EQ(host.calls.size(), f == kInitFailsAfterWriting ? 1u : 0u);

    int16_t in[1024] = {}, out[1024] = {};
    EXPECT_EQ(stdout_of([&] { EXPECT_EQ(audio_net_ns_prcess(in, out, 100), -1); }),
              "[ERR][audio_net_ns_prcess]541:not inited\n");
    EXPECT_EQ(stdout_of([] { EXPECT_EQ(audio_net_close(), -1); }),
              "[ERR][audio_net_close]762:not inited\n");
    EXPECT_EQ(host.count(fake::kRawForward), 0);
    EXPECT_EQ(host.count(fake::kRawClose), 0);
  }
}

TEST(Lifecycle, BadTableKeepsTheEarlierSetUp) {
  FakeHost first, second;
  ASSERT_EQ(open_with(first), 0);
  nn_lib_ops table = *second.lib()->ops;
  table.nn_raw_forward = nullptr;
  second.lib()->ops = &table;
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(open_with(second), -1); }),
            "[ERR][audio_net_ns_open]514:nn_raw_init failed\n");
  EXPECT_TRUE(second.calls.empty());
  EXPECT_EQ(first.count(fake::kRawClose), 0);
  EXPECT_EQ(audio_net_close(), 0);
  EXPECT_EQ(first.count(fake::kRawClose), 1);
}

// A host that clears its close slot (or its table) after set-up cannot be
// asked to release: close and a later open forget the handle without a jump
// to address 0, and the library reads as not set up.
TEST(Lifecycle, CloseSlotClearedAfterSetUpIsNotCalled) {
  for (const bool whole_table : {false, true}) {
    for (const bool by_reopen : {false, true}) {
      SCOPED_TRACE(std::string(whole_table ? "table" : "slot") + (by_reopen ? " reopen" : " close"));
      FakeHost host, next;
      nn_lib_ops table = *host.lib()->ops;
      host.lib()->ops = &table;
      ASSERT_EQ(open_with(host), 0);
      if (whole_table) host.lib()->ops = nullptr;
      table.nn_raw_close = nullptr;
      if (by_reopen) {
        ASSERT_EQ(open_with(next), 0);
        EXPECT_EQ(audio_net_close(), 0);
        EXPECT_EQ(next.count(fake::kRawClose), 1);
      } else {
        EXPECT_EQ(audio_net_close(), 0);
      }
      EXPECT_EQ(stdout_of([] { EXPECT_EQ(audio_net_close(), -1); }),
                "[ERR][audio_net_close]762:not inited\n");
      EXPECT_EQ(host.count(fake::kRawClose), 0);
    }
  }
}

// A host may be gone once its instance is released: nothing reads it again
// (the sanitizer build sees a read of the freed host).
TEST(Lifecycle, ReleasedHostIsNotReadAgain) {
  auto gone = std::make_unique<FakeHost>();
  ASSERT_EQ(open_with(*gone), 0);
  ASSERT_EQ(audio_net_close(), 0);
  gone.reset();
  int16_t in[1024] = {}, out[1024] = {};
  EXPECT_EQ(stdout_of([&] { EXPECT_EQ(audio_net_ns_prcess(in, out, 100), -1); }),
            "[ERR][audio_net_ns_prcess]541:not inited\n");
  FakeHost next;
  ASSERT_EQ(open_with(next), 0);
  EXPECT_EQ(next.count(fake::kRawClose), 0);
  EXPECT_EQ(audio_net_close(), 0);
}

// An open while an instance is set up (or kept by a failed load) first
// releases that instance through the host it was opened with.
TEST(Lifecycle, OpenWhileSetUpReleasesTheEarlierInstance) {
  struct Case {
    const char *name;
    int first_load_result;
  };
  for (const Case c : {Case{"after a good open", 0}, Case{"after a failed load", 5}}) {
    SCOPED_TRACE(c.name);
    FakeHost first, second;
    first.raw_init_handle = 0x111;
    first.raw_load_result = c.first_load_result;
    second.raw_init_handle = 0x222;
    stdout_of([&] { open_with(first); });
    ASSERT_EQ(open_with(second), 0);
    ASSERT_EQ(first.count(fake::kRawClose), 1);
    EXPECT_EQ(first.last(fake::kRawClose).lib, first.lib());
    EXPECT_EQ(first.last(fake::kRawClose).words[0], 0x111u);
    EXPECT_EQ(second.count(fake::kRawClose), 0);
    ASSERT_EQ(second.calls.size(), 2u);  // its init and load only
    EXPECT_EQ(audio_net_close(), 0);
    EXPECT_EQ(second.last(fake::kRawClose).words[0], 0x222u);
    EXPECT_EQ(first.count(fake::kRawClose), 1);
  }
}

}  // namespace
