// SPDX-License-Identifier: BSD-3-Clause
// The spectrogram's columns gathered block by block: the same as from the
// whole signal at once, and bounded in number however long the signal runs.

#include <gtest/gtest.h>

#include <vector>

#include "spectrogram.h"
#include "tool_run.h"

namespace {

std::vector<int16_t> chirp_in_noise(size_t n) {
  auto x = tooltest::white_noise(n, 300.0, 21);
  const auto tone = tooltest::sine(n, 1234.0, 5000.0);
  for (size_t i = 0; i < n; ++i) x[i] += tone[i] * double(i % 7000) / 7000.0;
  return tooltest::to_pcm(x);
}

nntool::SpectrogramColumns gather(const std::vector<int16_t> &x, uint64_t expected, size_t chunk) {
  nntool::SpectrogramColumns s(expected);
  for (size_t at = 0; at < x.size(); at += chunk) s.add(x.data() + at, std::min(chunk, x.size() - at));
  s.finish();
  return s;
}

// Blocks of 1024 (the tool's) or of 333 (not a divisor of anything) give the
// columns of one call with the whole signal, for a hop below and above the
// 512-sample frame; the last column is zero-padded past the end.
TEST(Spectrogram, BlockByBlockEqualsAllAtOnce) {
  for (const uint64_t n : {uint64_t(40000), uint64_t(1200 * 700 + 5)}) {
    SCOPED_TRACE(n);
    const auto x = chirp_in_noise(size_t(n));
    const auto whole = gather(x, n, x.size());
    EXPECT_EQ(whole.hop(), n < 1200 * 128 ? 128 : 701);
    EXPECT_EQ(whole.columns().size(), (n + uint64_t(whole.hop()) - 1) / uint64_t(whole.hop()));
    for (const size_t chunk : {size_t(1024), size_t(333)}) {
      const auto blocks = gather(x, n, chunk);
      EXPECT_EQ(blocks.hop(), whole.hop());
      EXPECT_TRUE(blocks.columns() == whole.columns());
    }
  }
}

// A signal far longer than announced: every other column is dropped and the
// hop doubled whenever the columns reach 2400, which leaves exactly the
// columns of the doubled hop.
TEST(Spectrogram, WidthStaysBoundedWhenTheSignalRunsLong) {
  const auto x = chirp_in_noise(1200 * 128 * 5);
  const auto grown = gather(x, 1000, 1024);  // announced: 1000 samples, hop 128
  const auto planned = gather(x, x.size(), 1024);
  EXPECT_EQ(grown.hop(), 512);
  EXPECT_EQ(planned.hop(), 640);
  EXPECT_LE(grown.columns().size(), 2400u);
  const auto at_512 = gather(x, 1200 * 512, 1024);
  ASSERT_EQ(at_512.hop(), 512);
  ASSERT_EQ(grown.columns().size(), at_512.columns().size());
  EXPECT_TRUE(grown.columns() == at_512.columns());
}

}  // namespace
