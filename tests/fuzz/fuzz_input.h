/* SPDX-License-Identifier: BSD-3-Clause */
// Reading a fuzz input: a few leading fields, then a pool of bytes that fills
// the large host buffers cyclically. Every read succeeds; an exhausted input
// reads as zeros, so short inputs still run the whole call sequence.
#ifndef NN_FUZZ_INPUT_H
#define NN_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A broken promise of a library call: report it and abort, so that libFuzzer
// (or the driver under CTest) records the input as a crash.
#define FUZZ_CHECK(cond, ...)                                               \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::fprintf(stderr, __VA_ARGS__);                                    \
      std::fputc('\n', stderr);                                             \
      std::abort();                                                         \
    }                                                                       \
  } while (0)

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }

  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }

  int32_t i32() { return static_cast<int32_t>(u32()); }

  float f32() { return float_from_bits(u32()); }

  // The bytes not yet read; they fill the big buffers.
  const uint8_t *rest() const { return data_ + (pos_ < size_ ? pos_ : size_); }
  size_t rest_size() const { return pos_ < size_ ? size_ - pos_ : 0; }

  static float float_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// How a pool of bytes becomes floats: raw IEEE-754 bit patterns (so NaN,
// infinities, huge values and denormals turn up), or one signed byte per value
// divided by 8 (ordinary values in [-16, 16), which reach the arithmetic that
// raw patterns mostly overflow or underflow).
enum class FloatCoding { kRawBits, kSmallBytes };

// Fills n floats from the pool, starting at byte offset `start` and wrapping
// around. An empty pool gives zeros.
inline void fill_floats(float *dst, size_t n, const uint8_t *pool, size_t pool_size, size_t start,
                        FloatCoding coding) {
  if (n == 0) return;
  if (pool_size == 0) {
    for (size_t i = 0; i < n; ++i) dst[i] = 0.0f;
    return;
  }
  size_t p = start % pool_size;
  if (coding == FloatCoding::kSmallBytes) {
    for (size_t i = 0; i < n; ++i) {
      dst[i] = static_cast<float>(static_cast<int8_t>(pool[p])) / 8.0f;
      p = p + 1 == pool_size ? 0 : p + 1;
    }
    return;
  }
  // Raw patterns: the destination bytes are the pool repeated from p on. One
  // period is copied from the pool, then the written part doubles itself.
  uint8_t *base = reinterpret_cast<uint8_t *>(dst);
  const size_t total = n * sizeof(float);
  const size_t period = pool_size < total ? pool_size : total;
  const size_t tail = pool_size - p < period ? pool_size - p : period;
  std::memcpy(base, pool + p, tail);
  std::memcpy(base + tail, pool, period - tail);
  size_t written = period;
  while (written < total) {
    const size_t chunk = written < total - written ? written : total - written;
    std::memcpy(base + written, base, chunk);
    written += chunk;
  }
}

#endif  // NN_FUZZ_INPUT_H
