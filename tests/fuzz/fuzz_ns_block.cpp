// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target for the noise suppressor's block calls, through the shared
// library and a host of our own whose forward call answers with whatever the
// input says: mask logits and recurrent state as raw float patterns (NaN,
// infinities, huge values, denormals) or small ordinary values, and now and
// then no answer at all.
//
// Input: a flags byte, a failure byte, then per block a strength word and a
// signal byte; the remaining bytes are the pool the PCM and the host's answers
// are cut from.
//
// Checked: a block returns 0 exactly when the host answered and -1 when it did
// not; on success every output sample is written and within +-32767; on
// failure out is untouched. The host checks what the library hands it: the
// buffer list sizes of the path, features in the tanh-squashed range, and a
// float-path state that holds no non-finite value (those are stored as 0).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio_net_ns.h"
#include "fuzz_input.h"
#include "nn_lib.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kFeatures = 2 * 257 * 8;  // [2][257][8], channel 0 the magnitudes
constexpr int kChannel = 257 * 8;
constexpr int kState = 384;             // 2 x 192
constexpr int kMaxBlocks = 4;
constexpr int32_t kHandle = 0x51;
constexpr int16_t kUntouched = INT16_MIN;  // never written by a successful block
constexpr int16_t kQ14One = 16384;

// What the host answers with on the next forward call.
struct HostAnswer {
  bool fail = false;
  bool float_path = false;
  float mask[kFeatures];
  float hidden[kState];
  float cell[kState];
  nn_raw_outputs outputs;
  int forward_calls = 0;
};

HostAnswer g_answer;

void check_fixed_input(const nn_tensor_buf *bufs) {
  FUZZ_CHECK(bufs[0].size == kFeatures * sizeof(int16_t) && bufs[1].size == kState * 2 &&
                 bufs[2].size == kState * 2,
             "16-bit buffer sizes %u %u %u", bufs[0].size, bufs[1].size, bufs[2].size);
  const int16_t *in = static_cast<const int16_t *>(bufs[0].data);
  for (int x = 0; x < kFeatures; ++x) {
    const int lo = x < kChannel ? 0 : -kQ14One;
    FUZZ_CHECK(in[x] >= lo && in[x] <= kQ14One, "Q14 feature %d is %d", x, in[x]);
  }
}

void check_float_input(const nn_tensor_buf *bufs) {
  FUZZ_CHECK(bufs[0].size == kFeatures * sizeof(float) && bufs[1].size == kState * 4 &&
                 bufs[2].size == kState * 4,
             "float buffer sizes %u %u %u", bufs[0].size, bufs[1].size, bufs[2].size);
  const float *in = static_cast<const float *>(bufs[0].data);
  for (int x = 0; x < kFeatures; ++x) {
    const float lo = x < kChannel ? 0.0f : -1.0f;
    FUZZ_CHECK(in[x] >= lo && in[x] <= 1.0f, "float feature %d is %g", x, in[x]);
  }
  // Non-finite returned state is stored as 0, so none comes back in.
  for (int b = 1; b <= 2; ++b) {
    const float *state = static_cast<const float *>(bufs[b].data);
    for (int i = 0; i < kState; ++i)
      FUZZ_CHECK(std::isfinite(state[i]), "state %d[%d] handed in is %g", b, i, state[i]);
  }
}

int host_raw_init(nn_lib *, nn_word, int32_t count, const nn_tensor_cfg *cfg, int32_t *handle) {
  FUZZ_CHECK(count == 3 && cfg != nullptr && handle != nullptr, "nn_raw_init arguments");
  *handle = kHandle;
  return 0;
}

int host_raw_load(nn_lib *, int32_t handle, nn_word, nn_word, nn_word, nn_word, int32_t) {
  FUZZ_CHECK(handle == kHandle, "nn_raw_load handle %d", handle);
  return 0;
}

const nn_raw_outputs *host_raw_forward(nn_lib *, int32_t handle, const nn_tensor_buf *bufs) {
  FUZZ_CHECK(handle == kHandle, "nn_raw_forward handle %d", handle);
  FUZZ_CHECK(bufs != nullptr && bufs[0].data && bufs[1].data && bufs[2].data, "buffer list");
  ++g_answer.forward_calls;
  if (g_answer.float_path)
    check_float_input(bufs);
  else
    check_fixed_input(bufs);
  if (g_answer.fail) return nullptr;
  // The two paths return the three arrays in different orders.
  nn_raw_outputs &o = g_answer.outputs;
  if (g_answer.float_path) {
    o.out[0] = g_answer.mask;
    o.out[1] = g_answer.hidden;
    o.out[2] = g_answer.cell;
  } else {
    o.out[0] = g_answer.hidden;
    o.out[1] = g_answer.cell;
    o.out[2] = g_answer.mask;
  }
  return &o;
}

int host_raw_close(nn_lib *, int32_t handle) {
  FUZZ_CHECK(handle == kHandle, "nn_raw_close handle %d", handle);
  return 0;
}

nn_lib_ops make_ops() {
  nn_lib_ops ops{};
  ops.nn_raw_init = host_raw_init;
  ops.nn_raw_load = host_raw_load;
  ops.nn_raw_forward = host_raw_forward;
  ops.nn_raw_close = host_raw_close;
  return ops;
}

const nn_lib_ops kOps = make_ops();
nn_lib g_host = {&kOps};

// Strength: mostly 0..200, now and then any unsigned value.
unsigned int strength_from(uint32_t word) { return (word & 3) == 0 ? word : (word >> 2) % 201; }

void fill_pcm(int16_t *pcm, uint8_t mode, const uint8_t *pool, size_t pool_size, size_t start) {
  switch (mode % 8) {
    case 4:  // full-scale square wave, both extremes
      for (int i = 0; i < kBlock; ++i) pcm[i] = ((i / (1 + mode / 8)) & 1) ? INT16_MIN : INT16_MAX;
      return;
    case 5:  // silence
      std::memset(pcm, 0, kBlock * sizeof(int16_t));
      return;
    default:  // the pool as 16-bit samples
      if (pool_size == 0) {
        std::memset(pcm, 0, kBlock * sizeof(int16_t));
        return;
      }
      for (int i = 0; i < kBlock; ++i) {
        const size_t p = (start + 2 * static_cast<size_t>(i)) % pool_size;
        pcm[i] = static_cast<int16_t>(pool[p] | pool[(p + 1) % pool_size] << 8);
      }
  }
}

void fill_answer(int block, uint8_t flags, const uint8_t *pool, size_t pool_size) {
  const FloatCoding mask_coding = (flags & 0x10) ? FloatCoding::kSmallBytes : FloatCoding::kRawBits;
  const FloatCoding state_coding = (flags & 0x20) ? FloatCoding::kSmallBytes : FloatCoding::kRawBits;
  const size_t start = static_cast<size_t>(block) * 7919;
  fill_floats(g_answer.mask, kFeatures, pool, pool_size, start, mask_coding);
  fill_floats(g_answer.hidden, kState, pool, pool_size, start + 4 * kFeatures, state_coding);
  fill_floats(g_answer.cell, kState, pool, pool_size, start + 4 * (kFeatures + kState), state_coding);
}

struct BlockPlan {
  unsigned int strength;
  uint8_t signal;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t flags = input.u8();
  const uint8_t fail_bits = input.u8();
  const int blocks = 1 + (flags & 3);
  const bool aliased = (flags & 0x04) != 0;
  BlockPlan plan[kMaxBlocks];
  for (int b = 0; b < blocks; ++b) {
    plan[b].strength = strength_from(input.u32());
    plan[b].signal = input.u8();
  }
  const uint8_t *pool = input.rest();
  const size_t pool_size = input.rest_size();

  FUZZ_CHECK(audio_net_ns_open(&g_host, 1, 2, 3, 4, 5) == 0, "open failed");
  static int16_t in[kBlock];
  static int16_t out[kBlock];
  static int16_t before[kBlock];
  for (int b = 0; b < blocks; ++b) {
    // The paths alternate; the flags pick the first one.
    g_answer.float_path = ((b + (flags >> 3)) & 1) != 0;
    g_answer.fail = ((fail_bits & (fail_bits >> 4)) >> b & 1) != 0;
    fill_answer(b, flags, pool, pool_size);
    fill_pcm(in, plan[b].signal, pool, pool_size, static_cast<size_t>(b) * 2 * kBlock + 1);

    int16_t *dst = out;
    if (aliased) {
      dst = in;
    } else {
      for (int16_t &v : out) v = kUntouched;
    }
    std::memcpy(before, dst, sizeof before);

    const int calls = g_answer.forward_calls;
    const int rc = g_answer.float_path ? audio_net_ns_prcess_float32(in, dst, plan[b].strength)
                                       : audio_net_ns_prcess(in, dst, plan[b].strength);
    FUZZ_CHECK(g_answer.forward_calls == calls + 1, "block %d: forward called %d times", b,
               g_answer.forward_calls - calls);
    if (g_answer.fail) {
      FUZZ_CHECK(rc == -1, "block %d: %d after a failed forward", b, rc);
      FUZZ_CHECK(std::memcmp(before, dst, sizeof before) == 0, "block %d: out written on failure", b);
    } else {
      FUZZ_CHECK(rc == 0, "block %d: %d after a successful forward", b, rc);
      for (int n = 0; n < kBlock; ++n)
        FUZZ_CHECK(dst[n] != kUntouched, "block %d: out[%d] is %d (unwritten or unclipped)", b, n,
                   dst[n]);
    }
  }
  FUZZ_CHECK(audio_net_close() == 0, "close failed");
  return 0;
}
