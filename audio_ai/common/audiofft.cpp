// Real FFT of N points through one complex FFT of N/2 points.
//
// The N real samples are read as N/2 complex ones z[n] = x[2n] + i*x[2n+1].
// A radix-4 decimation-in-time transform (one radix-2 pass first when log2 of
// N/2 is odd) turns them into Z[k]; the split step then separates the spectra
// of the even and the odd samples, E[k] and O[k], and combines them as
// X[k] = E[k] + e^(-2*pi*i*k/N) * O[k]. The inverse runs the same steps
// backwards and uses the forward complex transform on conjugated data.
//
// Everything is double precision; the float outputs are rounded once each.
#include "audiofft.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace audiofft {

namespace detail {

bool IsPowerOf2(size_t size) { return size != 0 && (size & (size - 1)) == 0; }

}  // namespace detail

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

unsigned Log2(size_t size) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < size) ++bits;
  return bits;
}

}  // namespace

struct AudioFFT::Tables {
  size_t size = 0;  // N real points
  size_t half = 0;  // N/2 complex points
  // cosine[t] = cos(2*pi*t/N), t = 0..N-1. e^(-2*pi*i*t/N) is
  // cosine[t] + i*cosine[t + N/4], since cos(a + pi/2) = -sin(a).
  std::vector<double> cosine;
  std::vector<uint32_t> bit_reversed;  // N/2 entries, an involution
  std::vector<double> work_re;         // N/2 complex values being transformed
  std::vector<double> work_im;
};

namespace {

// cos(2*pi*t/N) for t = 0..N-1 from the first octant, where every value is
// cos(a + b) = cos a cos b - sin a sin b (and the like for sin) of a coarse
// angle a and a fine angle b, each taken from the library. A few dozen
// library calls give the whole table to within about two units in the last
// place; the other seven octants follow by exact symmetries.
void FillCosine(std::vector<double> &cosine, size_t n) {
  cosine.assign(n, 0.0);
  if (n < 4) {
    for (size_t t = 0; t < n; ++t) cosine[t] = std::cos(kTwoPi * static_cast<double>(t) / n);
    return;
  }
  const size_t quarter = n / 4;
  const size_t octant = n / 8;  // 0 for N = 4
  const double step = kTwoPi / static_cast<double>(n);
  const size_t fine_count = size_t{1} << ((Log2(octant + 1) + 1) / 2);
  std::vector<double> fine_cos(fine_count), fine_sin(fine_count);
  for (size_t b = 0; b < fine_count; ++b) {
    fine_cos[b] = std::cos(step * static_cast<double>(b));
    fine_sin[b] = std::sin(step * static_cast<double>(b));
  }
  for (size_t a = 0; a <= octant; a += fine_count) {
    const double coarse_cos = std::cos(step * static_cast<double>(a));
    const double coarse_sin = std::sin(step * static_cast<double>(a));
    for (size_t b = 0; b < fine_count && a + b <= octant; ++b) {
      const size_t t = a + b;
      double c, s;
      if (a == 0) {
        c = fine_cos[b];
        s = fine_sin[b];
      } else if (b == 0) {
        c = coarse_cos;
        s = coarse_sin;
      } else {
        c = coarse_cos * fine_cos[b] - coarse_sin * fine_sin[b];
        s = coarse_sin * fine_cos[b] + coarse_cos * fine_sin[b];
      }
      cosine[t] = c;
      cosine[quarter - t] = s;  // cos(pi/2 - x) = sin x
    }
  }
  for (size_t t = quarter + 1; t <= 2 * quarter; ++t) cosine[t] = -cosine[2 * quarter - t];
  for (size_t t = 2 * quarter + 1; t < n; ++t) cosine[t] = cosine[n - t];
}

void FillBitReversal(std::vector<uint32_t> &rev, size_t half) {
  rev.assign(half, 0);
  const unsigned bits = Log2(half);
  for (size_t i = 1; i < half; ++i)
    rev[i] = static_cast<uint32_t>((rev[i >> 1] >> 1) | ((i & 1) << (bits - 1)));
}

// In-place forward complex FFT of m points whose input was stored in
// bit-reversed order. The radix-4 butterfly combines four sub-transforms of
// length len; with binary bit reversal they lie in the order 0, 2, 1, 3.
void ComplexTransform(double *xr, double *xi, size_t m, const double *cosine, size_t n) {
  const size_t quarter = n / 4;
  size_t len = 1;
  if (Log2(m) % 2 == 1) {
    for (size_t p = 0; p < m; p += 2) {
      const double ar = xr[p], ai = xi[p], br = xr[p + 1], bi = xi[p + 1];
      xr[p] = ar + br;
      xi[p] = ai + bi;
      xr[p + 1] = ar - br;
      xi[p + 1] = ai - bi;
    }
    len = 2;
  }
  for (; 4 * len <= m; len *= 4) {
    const size_t stride = n / (4 * len);  // table step of e^(-2*pi*i/(4*len))
    for (size_t j = 0; j < len; ++j) {
      const size_t t1 = j * stride, t2 = 2 * t1, t3 = 3 * t1;
      const double w1r = cosine[t1], w1i = cosine[t1 + quarter];
      const double w2r = cosine[t2], w2i = cosine[t2 + quarter];
      const double w3r = cosine[t3], w3i = cosine[t3 + quarter];
      for (size_t p0 = j; p0 < m; p0 += 4 * len) {
        const size_t p1 = p0 + len, p2 = p1 + len, p3 = p2 + len;
        const double ar = xr[p0], ai = xi[p0];
        double br = xr[p2], bi = xi[p2];  // sub-transform 1
        double cr = xr[p1], ci = xi[p1];  // sub-transform 2
        double dr = xr[p3], di = xi[p3];  // sub-transform 3
        if (j != 0) {
          const double tbr = br * w1r - bi * w1i, tbi = br * w1i + bi * w1r;
          const double tcr = cr * w2r - ci * w2i, tci = cr * w2i + ci * w2r;
          const double tdr = dr * w3r - di * w3i, tdi = dr * w3i + di * w3r;
          br = tbr, bi = tbi, cr = tcr, ci = tci, dr = tdr, di = tdi;
        }
        const double s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
        const double s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
        xr[p0] = s0r + s1r;
        xi[p0] = s0i + s1i;
        xr[p2] = s0r - s1r;
        xi[p2] = s0i - s1i;
        xr[p1] = d0r + d1i;  // (A - C) - i(B - D)
        xi[p1] = d0i - d1r;
        xr[p3] = d0r - d1i;  // (A - C) + i(B - D)
        xi[p3] = d0i + d1r;
      }
    }
  }
}

}  // namespace

AudioFFT::AudioFFT() = default;

AudioFFT::~AudioFFT() { delete tables_; }

void AudioFFT::init(size_t size) {
  assert(detail::IsPowerOf2(size));
  auto tables = std::make_unique<Tables>();
  tables->size = size;
  tables->half = size / 2;
  FillCosine(tables->cosine, size);
  FillBitReversal(tables->bit_reversed, tables->half);
  tables->work_re.assign(tables->half, 0.0);
  tables->work_im.assign(tables->half, 0.0);
  delete tables_;
  tables_ = tables.release();
}

size_t AudioFFT::ComplexSize(size_t size) { return size / 2 + 1; }

void AudioFFT::fft(const float *data, float *re, float *im) {
  Tables &t = *tables_;
  const size_t n = t.size, m = t.half, quarter = n / 4;
  if (n == 1) {
    re[0] = data[0];
    im[0] = 0.0f;
    return;
  }
  double *xr = t.work_re.data(), *xi = t.work_im.data();
  for (size_t i = 0; i < m; ++i) {
    xr[t.bit_reversed[i]] = data[2 * i];
    xi[t.bit_reversed[i]] = data[2 * i + 1];
  }
  ComplexTransform(xr, xi, m, t.cosine.data(), n);

  // Split: E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj Z[m-k]) / 2i,
  // X[k] = E[k] + w^k O[k] and X[m-k] = conj(E[k] - w^k O[k]).
  re[0] = static_cast<float>(xr[0] + xi[0]);
  re[m] = static_cast<float>(xr[0] - xi[0]);
  im[0] = 0.0f;
  im[m] = 0.0f;
  for (size_t k = 1; k <= m / 2; ++k) {
    const double ar = xr[k], ai = xi[k], br = xr[m - k], bi = xi[m - k];
    const double er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
    const double odd_r = 0.5 * (ai + bi), odd_i = 0.5 * (br - ar);
    const double wr = t.cosine[k], wi = t.cosine[k + quarter];
    const double tr = wr * odd_r - wi * odd_i, ti = wr * odd_i + wi * odd_r;
    re[k] = static_cast<float>(er + tr);
    im[k] = static_cast<float>(ei + ti);
    re[m - k] = static_cast<float>(er - tr);
    im[m - k] = static_cast<float>(ti - ei);
  }
}

void AudioFFT::ifft(float *data, const float *re, const float *im) {
  Tables &t = *tables_;
  const size_t n = t.size, m = t.half, quarter = n / 4;
  if (n == 1) {
    data[0] = re[0];
    return;
  }
  // Z'[k] = 2 Z[k] = (X[k] + conj X[m-k]) + i (X[k] - conj X[m-k]) e^(2*pi*i*k/N),
  // stored conjugated so that the forward transform computes the inverse.
  // The imaginary parts of bins 0 and m are never read.
  double *xr = t.work_re.data(), *xi = t.work_im.data();
  const uint32_t *rev = t.bit_reversed.data();
  const double dc = re[0], nyquist = re[m];
  xr[0] = dc + nyquist;
  xi[0] = -(dc - nyquist);
  for (size_t k = 1; k <= m / 2; ++k) {
    const double ar = re[k], ai = im[k], br = re[m - k], bi = im[m - k];
    const double er = ar + br, ei = ai - bi;
    const double dr = ar - br, di = ai + bi;
    const double cr = t.cosine[k], si = -t.cosine[k + quarter];  // e^(+2*pi*i*k/N)
    const double odd_r = dr * cr - di * si, odd_i = dr * si + di * cr;
    xr[rev[k]] = er - odd_i;
    xi[rev[k]] = -(ei + odd_r);
    xr[rev[m - k]] = er + odd_i;
    xi[rev[m - k]] = ei - odd_r;
  }
  ComplexTransform(xr, xi, m, t.cosine.data(), n);
  const double scale = 1.0 / static_cast<double>(n);  // exact: N is a power of two
  for (size_t i = 0; i < m; ++i) {
    data[2 * i] = static_cast<float>(xr[i] * scale);
    data[2 * i + 1] = static_cast<float>(-xi[i] * scale);
  }
}

}  // namespace audiofft
