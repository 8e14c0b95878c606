/* SPDX-License-Identifier: BSD-3-Clause */
// Fast single-precision approximations used by the spectral analysis. Every
// product, sum and quotient is rounded to single precision on its own.
#ifndef TAVIMOR_FUNC_H
#define TAVIMOR_FUNC_H

#if defined(__GNUC__)
#define NS_EXPORT __attribute__((visibility("default")))
#else
#define NS_EXPORT
#endif

// Angle of the point (x, y) in [-pi, pi]; tavimor_atan2f(0, 0) is +0.
NS_EXPORT float tavimor_atan2f(float y, float x);
// Hyperbolic tangent; exactly -1 below -22 and 1 above 22.
NS_EXPORT float tavimor_tanh(float x);

#endif  // TAVIMOR_FUNC_H
