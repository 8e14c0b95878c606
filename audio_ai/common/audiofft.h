/* SPDX-License-Identifier: BSD-3-Clause */
// Real FFT of a fixed power-of-two size (512 for the suppressor).
//
// Conventions:
//  - fft(data, re, im): re[k] + i*im[k] = sum_n data[n] * e^(-2*pi*i*k*n/N),
//    k = 0..N/2; im[0] and im[N/2] are exactly +0.
//  - ifft(data, re, im): the exact inverse including the factor 1/N; reads
//    re[0..N/2] and im[1..N/2-1], ignores im[0] and im[N/2].
//  - Arithmetic inside is double precision; every output is rounded to single
//    precision once.
#ifndef AUDIOFFT_H
#define AUDIOFFT_H

#include <cstddef>

namespace audiofft {

class AudioFFT {
 public:
  AudioFFT();
  ~AudioFFT();
  AudioFFT(const AudioFFT &) = delete;
  AudioFFT &operator=(const AudioFFT &) = delete;

  // Prepares a transform of `size` points; size must be a power of two.
  void init(size_t size);
  void fft(const float *data, float *re, float *im);
  void ifft(float *data, const float *re, const float *im);

  // Number of complex bins of a real transform of `size` points: size/2 + 1.
  static size_t ComplexSize(size_t size);

 private:
  struct Tables;
  Tables *tables_ = nullptr;  // twiddles, bit reversal and double work buffer
};

}  // namespace audiofft

#endif  // AUDIOFFT_H
