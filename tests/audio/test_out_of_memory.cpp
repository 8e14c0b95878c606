// SPDX-License-Identifier: BSD-3-Clause
// A block call whose per-block spectrum cannot get its memory reports and
// fails, changing nothing, instead of letting the allocation failure cross the
// C interface. The allocation functions are replaced for the whole process so
// that the library's own allocations can be made to fail.
#include <array>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "audio_net_ns.h"
#include "fake_host.h"

namespace {
bool g_fail_allocations = false;

void *allocate(std::size_t bytes) {
  if (g_fail_allocations) throw std::bad_alloc();
  if (void *p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void *operator new(std::size_t bytes) { return allocate(bytes); }
void *operator new[](std::size_t bytes) { return allocate(bytes); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(OutOfMemory, BlockCallsReportAndChangeNothing) {
  std::array<float, 384> hidden{}, cell{};
  std::array<float, 2 * 257 * 8> logits{};
  nn_raw_outputs answer{};
  fake::FakeHost host;
  host.copy_tensors = false;
  host.raw_forward = [&](int32_t, const nn_tensor_buf *bufs) -> const nn_raw_outputs * {
    const bool float_path = bufs[0].size == sizeof logits;
    answer = float_path ? nn_raw_outputs{{logits.data(), hidden.data(), cell.data()}}
                        : nn_raw_outputs{{hidden.data(), cell.data(), logits.data()}};
    return &answer;
  };
  ASSERT_EQ(audio_net_ns_open(host.lib(), 0, 0, 0, 0, 0), 0);
  host.clear();

  struct Case {
    int (*call)(const int16_t *, int16_t *, unsigned int);
    const char *line;
  };
  const Case cases[] = {
      {&audio_net_ns_prcess, "[ERR][audio_net_ns_prcess]536:out of memory\n"},
      {&audio_net_ns_prcess_float32, "[ERR][audio_net_ns_prcess_float32]650:out of memory\n"},
  };
  std::array<int16_t, AUDIO_NET_NS_BLOCK> in{}, out{};
  for (int i = 0; i < AUDIO_NET_NS_BLOCK; ++i) in[i] = static_cast<int16_t>(i * 37 % 2000 - 1000);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    out.fill(0x2468);
    testing::internal::CaptureStdout();
    g_fail_allocations = true;
    const int rc = c.call(in.data(), out.data(), 100);
    g_fail_allocations = false;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(rc, -1);
    for (int16_t v : out) ASSERT_EQ(v, 0x2468);
    EXPECT_EQ(host.count(fake::kRawForward), 0);
  }

  // The stream goes on as if the failed blocks had not been offered: the
  // next block equals a first block after load.
  std::srand(5);
  ASSERT_EQ(audio_net_ns_prcess(in.data(), out.data(), 0), 0);
  for (int i = 0; i < 384; ++i) EXPECT_LE(std::abs(out[i]), 6) << "history must still be silent";
  EXPECT_EQ(audio_net_close(), 0);
}

}  // namespace
