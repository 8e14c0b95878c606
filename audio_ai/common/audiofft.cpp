// SPDX-License-Identifier: BSD-3-Clause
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
//
// Speed: the twiddle factors of every pass lie in tables of their own, in
// the order the pass reads them, and where the processor has two-lane
// double-precision vectors (SSE2, AArch64) the butterflies of two
// neighbouring twiddle indices run side by side in them. Elsewhere (32-bit
// ARM: its vector unit has no doubles) the same passes run one index at a
// time in scalar doubles, since vector code split into scalars by the
// compiler goes through memory. Every lane computes what the scalar
// butterfly does, operation for operation, so both give the same bits. The
// first pass reads its input in natural order (the float samples, or the
// inverse's merged spectrum) and writes to bit-reversed places, so no
// separate reordering pass is made.
// The tables of the 512-point transform are computed once, when the library
// is loaded, and copied into each transform that init() prepares.
#include "audiofft.h"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace audiofft {

namespace detail {

bool IsPowerOf2(size_t size) { return size != 0 && (size & (size - 1)) == 0; }

}  // namespace detail

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// The suppressor's size, whose tables are made at load.
constexpr size_t kPreparedSize = 512;

unsigned Log2(size_t size) {
  unsigned bits = 0;
  while ((size_t{1} << bits) < size) ++bits;
  return bits;
}

// The first pass has no twiddles: radix 2 when log2(m) is odd, else radix 4
// on sub-transforms of length 1. The radix-4 passes with twiddles follow,
// from sub-transforms of this length on.
bool FirstPassIsRadix2(size_t m) { return Log2(m) % 2 == 1; }
size_t FirstTurnedLength(size_t m) { return FirstPassIsRadix2(m) ? 2 : 4; }

// Doubles of the twiddle tables of the radix-4 passes with twiddles: six
// (w1, w2, w3, real and imaginary) for each index j = 0 .. len - 1, for each
// pair of indices (j, j + 1) the six values as Pairs, in the order the pass
// reads them.
size_t TwiddleDoubles(size_t m) {
  size_t total = 0;
  for (size_t len = FirstTurnedLength(m); 4 * len <= m; len *= 4) total += 6 * len;
  return total;
}

// Layout of a transform's doubles, one allocation: the split step's
// twiddles (real parts for k = 0..m/2, then imaginary parts), the passes'
// twiddles, the work buffers of the complex transform, and the inverse's
// merged spectrum in natural order.
struct Layout {
  size_t split, passes, work_re, work_im, natural_re, natural_im, total;
  explicit Layout(size_t n) {
    const size_t m = n / 2;
    const size_t split_count = m / 2 + 1;
    split = 0;
    passes = split + 2 * split_count;
    work_re = passes + TwiddleDoubles(m);
    work_im = work_re + m;
    natural_re = work_im + m;  // the inverse's input to the complex transform, in natural order
    natural_im = natural_re + m;
    total = natural_im + m;
  }
};

// cos(2*pi*t/N) for t = 0..N-1 from the first octant, where every value is
// cos(a + b) = cos a cos b - sin a sin b (and the like for sin) of a coarse
// angle a and a fine angle b, each taken from the library. A few dozen
// library calls give the whole table to within about two units in the last
// place; the other seven octants follow by exact symmetries. fine_cos and
// fine_sin are scratch of at least N/4 doubles each.
void FillCosine(double *cosine, size_t n, double *fine_cos, double *fine_sin) {
  if (n < 4) {
    for (size_t t = 0; t < n; ++t) cosine[t] = std::cos(kTwoPi * static_cast<double>(t) / n);
    return;
  }
  const size_t quarter = n / 4;
  const size_t octant = n / 8;  // 0 for N = 4
  const double step = kTwoPi / static_cast<double>(n);
  const size_t fine_count = size_t{1} << ((Log2(octant + 1) + 1) / 2);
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

void FillBitReversal(uint32_t *rev, size_t half) {
  rev[0] = 0;
  const unsigned bits = Log2(half);
  for (size_t i = 1; i < half; ++i)
    rev[i] = static_cast<uint32_t>((rev[i >> 1] >> 1) | ((i & 1) << (bits - 1)));
}

// Fills the tables of an n-point transform (n >= 2); the work buffers serve
// as scratch meanwhile (the cosine table lies in the natural-order buffers). e^(-2*pi*i*t/N) is cosine[t] + i*cosine[t + N/4],
// since cos(a + pi/2) = -sin(a).
void FillTables(double *d, uint32_t *rev, size_t n) {
  const Layout at(n);
  const size_t m = n / 2, quarter = n / 4;
  double *cosine = d + at.natural_re;  // n doubles: both natural-order buffers
  FillCosine(cosine, n, d + at.work_re, d + at.work_im);
  for (size_t k = 0; k <= m / 2; ++k) {
    d[at.split + k] = cosine[k];
    d[at.split + m / 2 + 1 + k] = cosine[k + quarter];
  }
  double *tw = d + at.passes;
  for (size_t len = FirstTurnedLength(m); 4 * len <= m; len *= 4) {
    const size_t stride = n / (4 * len);  // table step of e^(-2*pi*i/(4*len))
    for (size_t j = 0; j < len; ++j) {
      const size_t t1 = j * stride, t2 = 2 * t1, t3 = 3 * t1;
      const double w[6] = {cosine[t1], cosine[t1 + quarter], cosine[t2],
                           cosine[t2 + quarter], cosine[t3], cosine[t3 + quarter]};
      double *pair = tw + 6 * (j - j % 2);
      for (int q = 0; q < 6; ++q) pair[2 * q + j % 2] = w[q];
    }
    tw += 6 * len;
  }
  std::fill(d + at.work_re, d + at.total, 0.0);
  FillBitReversal(rev, m);
}

// The 512-point tables, made when the library is loaded.
struct PreparedTables {
  std::vector<double> doubles;
  std::vector<uint32_t> bit_reversed;
  PreparedTables() : doubles(Layout(kPreparedSize).total), bit_reversed(kPreparedSize / 2) {
    FillTables(doubles.data(), bit_reversed.data(), kPreparedSize);
  }
};
const PreparedTables kPrepared;

// ---------------------------------------------------------------------------
// Butterflies on one value (double) or two neighbouring ones (Pair)

typedef double Pair __attribute__((vector_size(16)));
typedef float PairOfFloats __attribute__((vector_size(8)));
typedef int64_t PairOfIndices __attribute__((vector_size(16)));

// Lanes i and j of two Pairs (0 and 1 are a's, 2 and 3 are b's). GCC and clang spell
// the builtin differently.
template <int i, int j>
inline Pair Shuffled(Pair a, Pair b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, i, j);
#else
  return __builtin_shuffle(a, b, PairOfIndices{i, j});
#endif
}
inline Pair Swapped(Pair a) { return Shuffled<1, 0>(a, a); }

// The value type the passes, split steps and scaling run on.
#if defined(__SSE2__) || defined(__aarch64__)
using Lanes = Pair;
#else
using Lanes = double;
#endif
template <typename T>
constexpr size_t kLaneCount = sizeof(T) / sizeof(double);
constexpr bool kPairVectors = kLaneCount<Lanes> == 2;

// A Pair from two doubles: only 8-byte aligned, hence memcpy. A double is
// read directly, so that the compiler knows it is aligned (a memcpy of one
// becomes two word accesses through integer registers on 32-bit ARM).
template <typename T>
inline T Load(const double *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <>
inline double Load<double>(const double *p) {
  return *p;
}

inline void Store(double *p, Pair v) { std::memcpy(p, &v, sizeof v); }
inline void Store(double *p, double v) { *p = v; }

// (xr, xi) turned by the twiddle (wr, wi). With keep_lane0, lane 0
// (twiddle index 0, a unit twiddle) keeps its values unturned, exactly as if
// it had never been multiplied; a scalar then is not multiplied at all.
template <bool keep_lane0>
inline void Turn(double xr, double xi, double wr, double wi, double &tr, double &ti) {
  if (keep_lane0) {
    tr = xr, ti = xi;
  } else {
    tr = xr * wr - xi * wi, ti = xr * wi + xi * wr;
  }
}
template <bool keep_lane0>
inline void Turn(Pair xr, Pair xi, Pair wr, Pair wi, Pair &tr, Pair &ti) {
  tr = xr * wr - xi * wi, ti = xr * wi + xi * wr;
  if (keep_lane0) {
    tr = Shuffled<0, 3>(xr, tr), ti = Shuffled<0, 3>(xi, ti);
  }
}

// The radix-4 butterfly of the four sub-transforms at xr, xr + len,
// xr + 2 len and xr + 3 len (and the same in xi; with binary bit reversal
// they lie in the order 0, 2, 1, 3), the last three first turned by their
// twiddles.
template <typename T, bool keep_lane0>
inline void Radix4(double *xr, double *xi, size_t len, const T (&w)[6]) {
  const size_t p0 = 0, p1 = len, p2 = 2 * len, p3 = 3 * len;
  const T ar = Load<T>(xr + p0), ai = Load<T>(xi + p0);
  const T br = Load<T>(xr + p2), bi = Load<T>(xi + p2);  // sub-transform 1
  const T cr = Load<T>(xr + p1), ci = Load<T>(xi + p1);  // sub-transform 2
  const T dr = Load<T>(xr + p3), di = Load<T>(xi + p3);  // sub-transform 3
  T tbr, tbi, tcr, tci, tdr, tdi;
  Turn<keep_lane0>(br, bi, w[0], w[1], tbr, tbi);
  Turn<keep_lane0>(cr, ci, w[2], w[3], tcr, tci);
  Turn<keep_lane0>(dr, di, w[4], w[5], tdr, tdi);
  const T s0r = ar + tcr, s0i = ai + tci, d0r = ar - tcr, d0i = ai - tci;
  const T s1r = tbr + tdr, s1i = tbi + tdi, d1r = tbr - tdr, d1i = tbi - tdi;
  Store(xr + p0, s0r + s1r);
  Store(xi + p0, s0i + s1i);
  Store(xr + p2, s0r - s1r);
  Store(xi + p2, s0i - s1i);
  Store(xr + p1, d0r + d1i);  // (A - C) - i(B - D)
  Store(xi + p1, d0i - d1r);
  Store(xr + p3, d0r - d1i);  // (A - C) + i(B - D)
  Store(xi + p3, d0i + d1r);
}

// One radix-4 pass of sub-transforms of an even length len, one Lanes'
// worth of twiddle indices at a time. The table holds the six twiddles of
// indices j and j + 1 (j even) as six pairs: lane j % 2 of each.
void Radix4Pass(double *xr, double *xi, size_t m, size_t len, const double *tw) {
  constexpr size_t kLanes = kLaneCount<Lanes>;
  const size_t step = 4 * len;
  for (size_t j = 0; j < len; j += kLanes) {
    const double *pairs = tw + 6 * (j - j % 2) + j % 2;
    const Lanes w[6] = {Load<Lanes>(pairs), Load<Lanes>(pairs + 2), Load<Lanes>(pairs + 4),
                        Load<Lanes>(pairs + 6), Load<Lanes>(pairs + 8), Load<Lanes>(pairs + 10)};
    // Pointers rather than indices: on 32-bit ARM that saves address
    // arithmetic and spills in every butterfly.
    double *r = xr + j, *i = xi + j;
    const double *const end = xr + m;
    if (j == 0) {
      for (; r < end; r += step, i += step) Radix4<Lanes, true>(r, i, len, w);
    } else {
      for (; r < end; r += step, i += step) Radix4<Lanes, false>(r, i, len, w);
    }
  }
}

// The passes after the first, on data whose first pass is done.
void LaterPasses(double *xr, double *xi, size_t m, const double *tw) {
  for (size_t len = FirstTurnedLength(m); 4 * len <= m; len *= 4) {
    Radix4Pass(xr, xi, m, len, tw);
    tw += 6 * len;
  }
}

// The first pass of a complex FFT of m points whose input is in bit-reversed
// order: radix 2 when log2(m) is odd, else radix 4 (no twiddles either way).
void FirstPass(double *xr, double *xi, size_t m) {
  if (FirstPassIsRadix2(m)) {
    for (size_t p = 0; p < m; p += 2) {
      const double ar = xr[p], ai = xi[p], br = xr[p + 1], bi = xi[p + 1];
      xr[p] = ar + br;
      xi[p] = ai + bi;
      xr[p + 1] = ar - br;
      xi[p + 1] = ai - bi;
    }
    return;
  }
  for (size_t p0 = 0; 4 <= m && p0 < m; p0 += 4) {
    const double ar = xr[p0], ai = xi[p0], cr = xr[p0 + 1], ci = xi[p0 + 1];
    const double br = xr[p0 + 2], bi = xi[p0 + 2], dr = xr[p0 + 3], di = xi[p0 + 3];
    const double s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
    const double s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
    xr[p0] = s0r + s1r;
    xi[p0] = s0i + s1i;
    xr[p0 + 2] = s0r - s1r;
    xi[p0 + 2] = s0i - s1i;
    xr[p0 + 1] = d0r + d1i;
    xi[p0 + 1] = d0i - d1r;
    xr[p0 + 3] = d0r - d1i;
    xi[p0 + 3] = d0i + d1r;
  }
}

// ---------------------------------------------------------------------------
// The split steps, on bins k (and k + 1 for a Pair) and their mirrors m - k

// Lanes (a[m-k], a[m-k-1]) of a Pair: the mirrors of lanes k and k + 1.
template <typename T>
inline T LoadMirror(const double *a, size_t i);
template <>
inline double LoadMirror<double>(const double *a, size_t i) {
  return a[i];
}
template <>
inline Pair LoadMirror<Pair>(const double *a, size_t i) {
  return Swapped(Load<Pair>(a + i - 1));
}

template <typename T>
T FromFloats(const float *p);
template <>
inline double FromFloats<double>(const float *p) {
  return *p;
}
template <>
inline Pair FromFloats<Pair>(const float *p) {
  PairOfFloats f;
  std::memcpy(&f, p, sizeof f);
  return __builtin_convertvector(f, Pair);
}
template <typename T>
inline T MirrorFromFloats(const float *p);
template <>
inline double MirrorFromFloats<double>(const float *p) {
  return *p;
}
template <>
inline Pair MirrorFromFloats<Pair>(const float *p) {
  return Swapped(FromFloats<Pair>(p - 1));
}

// One rounding to float per lane.
inline void StoreFloats(float *p, double v) { *p = static_cast<float>(v); }
inline void StoreFloats(float *p, Pair v) {
  const PairOfFloats f = __builtin_convertvector(v, PairOfFloats);
  std::memcpy(p, &f, sizeof f);
}
inline void StoreMirrorFloats(float *p, double v) { *p = static_cast<float>(v); }
inline void StoreMirrorFloats(float *p, Pair v) { StoreFloats(p - 1, Swapped(v)); }

// X[k] and X[m-k] of the real transform from Z[k] and Z[m-k]. Bins k are
// written before their mirrors: for k = m/2 the mirror's values stand.
template <typename T>
inline void SplitBins(const double *xr, const double *xi, const double *split_re, const double *split_im, size_t m,
                      size_t k, float *re, float *im) {
  const T ar = Load<T>(xr + k), ai = Load<T>(xi + k);
  const T br = LoadMirror<T>(xr, m - k), bi = LoadMirror<T>(xi, m - k);
  const T er = 0.5 * (ar + br), ei = 0.5 * (ai - bi);
  const T odd_r = 0.5 * (ai + bi), odd_i = 0.5 * (br - ar);
  const T wr = Load<T>(split_re + k), wi = Load<T>(split_im + k);
  const T tr = wr * odd_r - wi * odd_i, ti = wr * odd_i + wi * odd_r;
  StoreFloats(re + k, er + tr);
  StoreFloats(im + k, ei + ti);
  StoreMirrorFloats(re + (m - k), er - tr);
  StoreMirrorFloats(im + (m - k), ti - ei);
}

template <typename T>
inline void StoreMirror(double *p, T v);
template <>
inline void StoreMirror<double>(double *p, double v) {
  *p = v;
}
template <>
inline void StoreMirror<Pair>(double *p, Pair v) {
  Store(p - 1, Swapped(v));
}

// Z'[k] and Z'[m-k] of the inverse from X[k] and X[m-k], in natural order
// (mirrors after bins, as in SplitBins).
template <typename T>
inline void MergeBins(const float *re, const float *im, const double *split_re, const double *split_im, size_t m,
                      size_t k, double *zr, double *zi) {
  const T ar = FromFloats<T>(re + k), ai = FromFloats<T>(im + k);
  const T br = MirrorFromFloats<T>(re + (m - k)), bi = MirrorFromFloats<T>(im + (m - k));
  const T er = ar + br, ei = ai - bi;
  const T dr = ar - br, di = ai + bi;
  const T cr = Load<T>(split_re + k), si = -Load<T>(split_im + k);  // e^(+2*pi*i*k/N)
  const T odd_r = dr * cr - di * si, odd_i = dr * si + di * cr;
  Store(zr + k, er - odd_i);
  Store(zi + k, -(ei + odd_r));
  StoreMirror(zr + (m - k), er + odd_i);
  StoreMirror(zi + (m - k), ei - odd_r);
}

// ---------------------------------------------------------------------------
// The first radix-4 pass from input in natural order
//
// The butterfly at bit-reversed place p0 = rev[r] takes z[r], z[r + m/2],
// z[r + m/4] and z[r + 3m/4] (r < m/4), and the one at rev[r + 1] = p0 + m/2
// the neighbours of these: two butterflies run side by side on loads of
// neighbouring values, and only their results go to bit-reversed places.

// Lanes 0 of a and b, and lanes 1 of a and b.
inline Pair Lows(Pair a, Pair b) { return Shuffled<0, 2>(a, b); }
inline Pair Highs(Pair a, Pair b) { return Shuffled<1, 3>(a, b); }

// z[r] (and z[r + 1]) from the float samples (real and imaginary interleaved).
struct FromSamples {
  const float *data;
  void get(size_t r, double &zr, double &zi) const {
    zr = data[2 * r];
    zi = data[2 * r + 1];
  }
  void get(size_t r, Pair &zr, Pair &zi) const {
    PairOfFloats f0, f1;
    std::memcpy(&f0, data + 2 * r, sizeof f0);
    std::memcpy(&f1, data + 2 * r + 2, sizeof f1);
    const Pair a = __builtin_convertvector(f0, Pair), b = __builtin_convertvector(f1, Pair);
    zr = Lows(a, b);
    zi = Highs(a, b);
  }
};

// z[r] (and z[r + 1]) from separate real and imaginary arrays.
struct FromArrays {
  const double *re, *im;
  template <typename T>
  void get(size_t r, T &zr, T &zi) const {
    zr = Load<T>(re + r);
    zi = Load<T>(im + r);
  }
};

// Outputs 0..3 of the butterfly at rev[r] go to rev[r] .. rev[r] + 3, those
// of a Pair's second butterfly to rev[r + 1] onwards. Each target uses one
// of the two.
[[maybe_unused]] inline void StoreFirstOutputs(double *x, const uint32_t *rev, size_t r, double o0, double o1, double o2,
                              double o3) {
  double *p = x + rev[r];
  p[0] = o0, p[1] = o1, p[2] = o2, p[3] = o3;
}
[[maybe_unused]] inline void StoreFirstOutputs(double *x, const uint32_t *rev, size_t r, Pair o0, Pair o1,
                                               Pair o2, Pair o3) {
  double *p0 = x + rev[r], *p1 = x + rev[r + 1];
  Store(p0, Lows(o0, o1));
  Store(p0 + 2, Lows(o2, o3));
  Store(p1, Highs(o0, o1));
  Store(p1 + 2, Highs(o2, o3));
}

template <typename Source>
void FirstRadix4FromNatural(const Source &src, double *xr, double *xi, size_t m, const uint32_t *rev) {
  using T = Lanes;
  const size_t quarter = m / 4;
  for (size_t r = 0; r < quarter; r += kLaneCount<T>) {
    T ar, ai, br, bi, cr, ci, dr, di;
    src.get(r, ar, ai);                // A
    src.get(r + 2 * quarter, cr, ci);  // C
    src.get(r + quarter, br, bi);      // B
    src.get(r + 3 * quarter, dr, di);  // D
    const T s0r = ar + cr, s0i = ai + ci, d0r = ar - cr, d0i = ai - ci;
    const T s1r = br + dr, s1i = bi + di, d1r = br - dr, d1i = bi - di;
    StoreFirstOutputs(xr, rev, r, s0r + s1r, d0r + d1i, s0r - s1r, d0r - d1i);
    StoreFirstOutputs(xi, rev, r, s0i + s1i, d0i - d1r, s0i - s1i, d0i + d1r);
  }
}

// Whether the first pass can run on natural-order input: radix 4, and at
// least two butterflies (a Pair's worth).
bool FirstPassFromNatural(size_t m) { return !FirstPassIsRadix2(m) && m >= 8; }

}  // namespace

struct AudioFFT::Tables {
  size_t size = 0;  // N real points
  size_t half = 0;  // N/2 complex points
  std::vector<double> doubles;         // split and pass twiddles, work buffers (Layout)
  std::vector<uint32_t> bit_reversed;  // N/2 entries, an involution
};

AudioFFT::AudioFFT() = default;

AudioFFT::~AudioFFT() { delete tables_; }

void AudioFFT::init(size_t size) {
  assert(detail::IsPowerOf2(size));
  auto tables = std::make_unique<Tables>();
  tables->size = size;
  tables->half = size / 2;
  if (size >= 2) {
    tables->doubles.resize(Layout(size).total);
    tables->bit_reversed.resize(size / 2);
    if (size == kPreparedSize) {
      std::memcpy(tables->doubles.data(), kPrepared.doubles.data(), tables->doubles.size() * sizeof(double));
      std::memcpy(tables->bit_reversed.data(), kPrepared.bit_reversed.data(),
                  tables->bit_reversed.size() * sizeof(uint32_t));
    } else {
      FillTables(tables->doubles.data(), tables->bit_reversed.data(), size);
    }
  }
  delete tables_;
  tables_ = tables.release();
}

size_t AudioFFT::ComplexSize(size_t size) { return size / 2 + 1; }

void AudioFFT::fft(const float *data, float *re, float *im) {
  Tables &t = *tables_;
  const size_t n = t.size, m = t.half;
  if (n == 1) {
    re[0] = data[0];
    im[0] = 0.0f;
    return;
  }
  const Layout at(n);
  double *d = t.doubles.data();
  double *xr = d + at.work_re, *xi = d + at.work_im;
  const uint32_t *rev = t.bit_reversed.data();
  if (FirstPassFromNatural(m)) {
    FirstRadix4FromNatural(FromSamples{data}, xr, xi, m, rev);
  } else {
    for (size_t i = 0; i < m; ++i) {
      xr[rev[i]] = data[2 * i];
      xi[rev[i]] = data[2 * i + 1];
    }
    FirstPass(xr, xi, m);
  }
  LaterPasses(xr, xi, m, d + at.passes);

  // Split: E[k] = (Z[k] + conj Z[m-k]) / 2, O[k] = (Z[k] - conj Z[m-k]) / 2i,
  // X[k] = E[k] + w^k O[k] and X[m-k] = conj(E[k] - w^k O[k]).
  const double *split_re = d + at.split, *split_im = split_re + m / 2 + 1;
  re[0] = static_cast<float>(xr[0] + xi[0]);
  re[m] = static_cast<float>(xr[0] - xi[0]);
  im[0] = 0.0f;
  im[m] = 0.0f;
  size_t k = 1;
  for (; kPairVectors && k + 1 <= m / 2; k += 2) SplitBins<Pair>(xr, xi, split_re, split_im, m, k, re, im);
  for (; k <= m / 2; ++k) SplitBins<double>(xr, xi, split_re, split_im, m, k, re, im);
}

void AudioFFT::ifft(float *data, const float *re, const float *im) {
  Tables &t = *tables_;
  const size_t n = t.size, m = t.half;
  if (n == 1) {
    data[0] = re[0];
    return;
  }
  // Z'[k] = 2 Z[k] = (X[k] + conj X[m-k]) + i (X[k] - conj X[m-k]) e^(2*pi*i*k/N),
  // stored conjugated so that the forward transform computes the inverse.
  // The imaginary parts of bins 0 and m are never read.
  const Layout at(n);
  double *d = t.doubles.data();
  double *xr = d + at.work_re, *xi = d + at.work_im;
  const uint32_t *rev = t.bit_reversed.data();
  const double *split_re = d + at.split, *split_im = split_re + m / 2 + 1;
  double *zr = d + at.natural_re, *zi = d + at.natural_im;
  const double dc = re[0], nyquist = re[m];
  zr[0] = dc + nyquist;
  zi[0] = -(dc - nyquist);
  size_t k = 1;
  for (; kPairVectors && k + 1 <= m / 2; k += 2) MergeBins<Pair>(re, im, split_re, split_im, m, k, zr, zi);
  for (; k <= m / 2; ++k) MergeBins<double>(re, im, split_re, split_im, m, k, zr, zi);
  if (FirstPassFromNatural(m)) {
    FirstRadix4FromNatural(FromArrays{zr, zi}, xr, xi, m, rev);
  } else {
    for (size_t i = 0; i < m; ++i) {
      xr[rev[i]] = zr[i];
      xi[rev[i]] = zi[i];
    }
    FirstPass(xr, xi, m);
  }
  LaterPasses(xr, xi, m, d + at.passes);
  const double scale = 1.0 / static_cast<double>(n);  // exact: N is a power of two
  size_t i = 0;
  for (; kPairVectors && i + 1 < m; i += 2) {
    const Pair r = Load<Pair>(xr + i) * scale, q = -Load<Pair>(xi + i) * scale;
    StoreFloats(data + 2 * i, Lows(r, q));
    StoreFloats(data + 2 * i + 2, Highs(r, q));
  }
  for (; i < m; ++i) {
    data[2 * i] = static_cast<float>(xr[i] * scale);
    data[2 * i + 1] = static_cast<float>(-xi[i] * scale);
  }
}

}  // namespace audiofft
