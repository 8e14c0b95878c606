// SPDX-License-Identifier: BSD-3-Clause
// The built-in initial recurrent state and the tables derived from it.
#include <cmath>

#include <gtest/gtest.h>

#include "audio_ns_state.h"

namespace {

TEST(InitialState, FirstRowsAsBuiltIn) {
  const float hf[4] = {0.496257f, 0.768222f, 0.088477f, 0.13203f};
  const int16_t h[4] = {16261, 25173, 2899, 4326};
  const float cf[4] = {0.665409f, 0.999838f, 0.759331f, 0.810824f};
  const int16_t c[4] = {11, 16, 12, 13};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(h0_float[i], hf[i]);
    EXPECT_EQ(h0[i], h[i]);
    EXPECT_EQ(c0_float[i], cf[i]);
    EXPECT_EQ(c0[i], c[i]);
  }
}

// Six-decimal values strictly inside (0, 1) whose extremes are the given ones.
void expect_six_decimal_table(const float *t, float lo, float hi) {
  float mn = t[0], mx = t[0];
  for (int i = 0; i < kStateValues; ++i) {
    EXPECT_GT(t[i], 0.0f);
    EXPECT_LT(t[i], 1.0f);
    const double micro = static_cast<double>(t[i]) * 1e6;
    EXPECT_NEAR(micro, std::round(micro), 0.05) << "entry " << i;
    mn = std::fmin(mn, t[i]);
    mx = std::fmax(mx, t[i]);
  }
  EXPECT_EQ(mn, lo);
  EXPECT_EQ(mx, hi);
}

TEST(InitialState, FloatTablesAreSixDecimalValuesInTheStatedRange) {
  expect_six_decimal_table(h0_float, 0.001236f, 0.999807f);
  expect_six_decimal_table(c0_float, 0.009061f, 0.999838f);
}

TEST(InitialState, SixteenBitTablesAreDerivedFromTheFloatTables) {
  for (int i = 0; i < kStateValues; ++i) {
    // Scaling by a power of two is exact, so lround sees the true product.
    EXPECT_EQ(h0[i], std::lround(32768.0f * h0_float[i])) << "h0 " << i;
    EXPECT_EQ(c0[i], std::lround(16.0f * c0_float[i])) << "c0 " << i;
  }
}

}  // namespace
