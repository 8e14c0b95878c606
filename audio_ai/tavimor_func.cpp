// SPDX-License-Identifier: BSD-3-Clause
// Fast single-precision arctangent and hyperbolic tangent. Each product, sum
// and quotient is a separate single-precision operation (the build forbids
// contraction into fused multiply-adds), so results are the same on every
// target.
#include "tavimor_func.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr float kTanPiOver8 = 0.41421357f;
constexpr float kPiOver4 = 0.7853982f;
constexpr float kPiOver2 = 1.5707964f;
constexpr float kPi = 3.1415927f;

constexpr float kLog2e = 1.442695f;
constexpr float kTanhLimit = 22.0f;  // beyond it the result is exactly +-1
constexpr int kExponentShift = 23;   // position of the biased exponent

// Odd minimax polynomial of the arctangent on [0, tan(pi/8)], in z = t^2.
float AtanPoly(float z) {
  return ((0.080537446f * z - 0.13877685f) * z + 0.19977711f) * z - 0.3333295f;
}

// Exact multiplication by 2^(2n) of a positive normal float whose product
// stays normal: add 2n to the biased exponent.
float ScaleByFourToThe(float value, int n) {
  int32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  bits += 2 * n * (int32_t{1} << kExponentShift);
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

float tavimor_atan2f(float y, float x) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const bool swapped = ax < ay;

  // Base angle in [0, pi/4] of t = min/max. A zero y (either sign) gives 0;
  // t is not formed then, which also keeps 0/0 out.
  float r = 0.0f;
  if (y != 0.0f) {
    const float t = swapped ? ax / ay : ay / ax;
    if (t > kTanPiOver8) {
      // Reduce around pi/4: atan t = pi/4 + atan((t - 1)/(t + 1)).
      const float u = (t - 1.0f) / (t + 1.0f);
      const float z = u * u;
      r = (u + (z * AtanPoly(z)) * u) + kPiOver4;
    } else {
      const float z = t * t;
      r = t + (z * AtanPoly(z)) * t;
    }
  }
  if (swapped) r = kPiOver2 - r;
  if (x < 0.0f) r = kPi - r;
  if (y < 0.0f) r = -r;
  return r;
}

float tavimor_tanh(float x) {
  if (x < -kTanhLimit) return -1.0f;
  if (x > kTanhLimit) return 1.0f;

  // A NaN has no integer part to take (the conversion would be undefined);
  // it comes back unchanged.
  if (std::isnan(x)) return x;

  // x * log2(e) = n + h; (Q + P)/(Q - P) approximates 4^h.
  const float v = x * kLog2e;
  const int n = static_cast<int>(v);  // toward zero
  const float h = v - static_cast<float>(n);
  const float s = h * h;
  const float q = kLog2e + s * 0.27628127f;
  const float p = h + (s * 0.03138777f) * h;

  // tanh x = (4^n 4^h - 1)/(4^n 4^h + 1) = (A + D)/(A - D).
  const float a = ScaleByFourToThe(q + p, n);
  const float d = p - q;
  return (a + d) / (a - d);
}
