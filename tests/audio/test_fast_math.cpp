// SPDX-License-Identifier: BSD-3-Clause
// The fast arctangent and hyperbolic tangent, through the exported symbols:
// the documented values and signs, and agreement with the exact functions
// over dense sweeps.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "tavimor_func.h"

namespace {

// Checks two approximations in two ways each: a table of fixed inputs with pinned results, then a
// sweep against the double-precision library function. The arctangent table is compared by bit
// pattern and the tanh table by value. The sweeps over angle and over tanh input keep only the
// largest error and assert on it once at the end, while the grid sweep checks each point.
constexpr float kPi = 3.1415927f;

// Tells +0 from -0, which == treats as equal.
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct AtanCase {
  float y, x, expected;
};

// A zero y loses its sign here: (-0, -1) must give +pi and (-0, 1) must give +0, where std::atan2
// returns -pi and -0.
TEST(FastAtan2, DocumentedValuesAndSigns) {
  const AtanCase cases[] = {
      {1.0f, 1.0f, 0.7853982f},     {-1.0f, -1.0f, -2.3561945f},  {1.0f, -1.0f, 2.3561945f},
      {-1.0f, 1.0f, -0.7853982f},   {1.0f, 0.0f, 1.5707964f},     {-1.0f, 0.0f, -1.5707964f},
      {1.0f, -0.0f, 1.5707964f},    {0.0f, -1.0f, kPi},           {-0.0f, -1.0f, kPi},
      {0.0f, 1.0f, 0.0f},           {-0.0f, 1.0f, 0.0f},          {0.0f, 0.0f, 0.0f},
      {-0.0f, 0.0f, 0.0f},          {0.0f, -0.0f, 0.0f},          {-0.0f, -0.0f, 0.0f},
  };
  for (const AtanCase &c : cases) {
    const float got = tavimor_atan2f(c.y, c.x);
    EXPECT_TRUE(SameBits(got, c.expected))
        << "atan2(" << c.y << ", " << c.x << ") = " << got << ", expected " << c.expected;
  }
}

// Radii from tiny to huge, angles all round the circle and close to every
// branch point (diagonals, axes, tan(pi/8)).
TEST(FastAtan2, AgreesWithExactWithinThreeTenMillionths) {
  double worst = 0.0;
  // Squaring 1e-30 underflows a float and squaring 1e30 overflows it, so the end radii test
  // scaling as well as angle.
  for (float radius : {1e-30f, 1e-3f, 1.0f, 300.0f, 1e30f}) {
    for (int i = 0; i < 200000; ++i) {
      // The half step keeps samples off the axes and diagonals; the first lies about 1.6e-5 above
      // -pi.
      const double angle = -M_PI + 2.0 * M_PI * (i + 0.5) / 200000;
      const float y = static_cast<float>(radius * std::sin(angle));
      const float x = static_cast<float>(radius * std::cos(angle));
      // The reference takes the already rounded y and x, so input rounding does not count as
      // error.
      const double err = std::fabs(tavimor_atan2f(y, x) - std::atan2(double{y}, double{x}));
      worst = std::fmax(worst, err);
    }
  }
  EXPECT_LE(worst, 3e-7);
  // The step is 2^-8, so y stays exact and lands on 0 and on both ends.
  for (float y = -2.0f; y <= 2.0f; y += 0.00390625f) {
    for (float x : {-1.0f, -0.41421357f, -1e-7f, 1e-7f, 0.41421357f, 0.41421359f, 1.0f}) {
      EXPECT_NEAR(tavimor_atan2f(y, x), std::atan2(double{y}, double{x}), 3e-7) << y << ", " << x;
    }
  }
}

struct TanhCase {
  float x, expected;
};

TEST(FastTanh, DocumentedValues) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const TanhCase cases[] = {
      {0.0f, 0.0f},      {22.5f, 1.0f},      {-22.5f, -1.0f},    {kInf, 1.0f},
      {-kInf, -1.0f},    {22.0f, 1.0f},      {-22.0f, -1.0f},    {8.66f, 1.0f},
      {-8.66f, -1.0f},   {1e-8f, 0.0f},      {-1e-8f, 0.0f},     {4e-8f, 0.0f},
      {kPi, 0.99627215f}, {-kPi, -0.99627215f},
  };
  // Equality by value leaves the sign of a zero result open.
  for (const TanhCase &c : cases) EXPECT_EQ(tavimor_tanh(c.x), c.expected) << "tanh(" << c.x << ")";

  // Near zero the result moves in steps of about 8.3e-8.
  EXPECT_NEAR(tavimor_tanh(1e-7f), 8.3e-8, 0.1e-8);
  // Two steps make about 1.66e-7, and the tolerance is far below one step.
  EXPECT_NEAR(tavimor_tanh(1.5e-7f), 1.65e-7, 0.1e-8);
}

TEST(FastTanh, AgreesWithExactWithinOnePointThreeMillionths) {
  double worst = 0.0;
  for (int i = -250000; i <= 250000; ++i) {
    // Scaling an integer index avoids accumulated rounding; x runs from -25 to 25, past the
    // saturation points.
    const float x = static_cast<float>(i) * 1e-4f;
    worst = std::fmax(worst, std::fabs(tavimor_tanh(x) - std::tanh(double{x})));
  }
  EXPECT_LE(worst, 1.3e-6);
}

}  // namespace
