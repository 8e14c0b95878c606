// SPDX-License-Identifier: BSD-3-Clause
// Gaussian dither: the Box-Muller method on the C library's rand(), in double
// precision. Draws come in pairs; the second of a pair is cached. The library
// never seeds rand(): the sequence follows whatever seed the host has set.

#include <cmath>
#include <cstdlib>

#include "audio_net_ns.h"

namespace {

constexpr double kRandScale = 2147483647.0;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSmallestU1 = 1e-10;  // keeps ln(u1) finite

int generate = 0;  // flips on every call: 1 = a fresh pair was drawn last
double z0 = 0.0;
double z1 = 0.0;

}  // namespace

extern "C" double tavimor_generate_normal_random(double mean, double stddev) {
  const int had_pair = generate;
  generate = !generate;
  if (had_pair) return mean + stddev * z1;

  double u1, r2;
  do {
    u1 = std::rand() / kRandScale;
    r2 = std::rand();
  } while (!(u1 > kSmallestU1));
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double theta = kTwoPi * r2 / kRandScale;
  z0 = r * std::cos(theta);
  z1 = r * std::sin(theta);
  return mean + stddev * z0;
}
