// SPDX-License-Identifier: BSD-3-Clause
// Set-up, release and the block calls of the noise suppressor.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "audio_net_ns.h"
#include "audio_ns_state.h"
#include "nn_err_line.h"
#include "tavimor_NS_lib.h"

// --- module state ---------------------------------------------------------

nn_lib *s_nn_top = nullptr;
int32_t nn_raw_handle = 0;
float g_audio_data[kWindowSamples] = {};
float outbuffer[kWindowSamples] = {};
int32_t audio_clac = 0;

namespace {

constexpr int32_t kWordWidth = 16;  // word 4 of every descriptor
constexpr int32_t kInputWord5 = 16;
constexpr int32_t kStateWord5 = 2;
constexpr int32_t kWord7 = 1;
constexpr int32_t kLoadMode = 1;  // the constant passed to nn_raw_load

static_assert(kSpecWindow == kWindowSamples, "the analysis window is the block window");

constexpr float kPcmScale = 32768.0f;   // int16 sample <-> [-1, 1)
constexpr double kPcmScaleD = 32768.0;
constexpr float kQ14 = 16384.0f;        // network input
constexpr double kQ15 = 32768.0;        // hidden state
constexpr double kQ5 = 32.0;            // cell state
constexpr int kRescalePeriod = 125;     // blocks between cell-state rescalings
constexpr float kClipLimit = 32767.0f;  // symmetric: -32768 never occurs

// Network input buffers of the two paths, in the [2][257][8] order of feat.
using FixedInput = int16_t[kFeatures];
using FloatInput = float[kFeatures];
static_assert(sizeof(FixedInput) == 8224 && sizeof(FloatInput) == 16448, "input sizes");
static_assert(sizeof(h0) == 768 && sizeof(h0_float) == 1536, "state sizes");

// Positions of the returned arrays in nn_raw_outputs, which differ per path.
struct OutputOrder {
  int hidden, cell, mask;
};
constexpr OutputOrder kFixedOrder = {0, 1, 2};
constexpr OutputOrder kFloatOrder = {1, 2, 0};

// Builds the analysis window (384 samples of history, then the new block) and
// analyses it. The input is read completely here, so out may alias in.
void analyse_block(Denoise &dn, const int16_t *in, float *window) {
  std::memcpy(window, g_audio_data + kBlockSamples, kHistorySamples * sizeof(float));
  for (int i = 0; i < kBlockSamples; ++i)
    window[kHistorySamples + i] = static_cast<float>(in[i]) / kPcmScale;
  dn.preprocess(window);
}

nn_tensor_buf tensor(void *data, uint32_t size) {
  nn_tensor_buf t{};
  t.data = data;
  t.size = size;
  return t;
}

// Nearest integer, halves away from zero, for |x| < 2^31 - 1. Adding the half
// in double is exact for every value that arrives here (a float times a power
// of two), so truncating the sum rounds correctly, without a libm call per value.
inline int32_t nearest_away(double x) {
  return static_cast<int32_t>(x >= 0.0 ? x + 0.5 : x - 0.5);
}

// Nearest integer to scale * v, halves away from zero, saturated to 16 bits.
// A value that is not finite (a bad network answer) is stored as 0 so that it
// cannot poison every later block.
int16_t to_q16(float v, double scale) {
  if (!std::isfinite(v)) return 0;
  const double x = static_cast<double>(v) * scale;
  if (x >= 32767.5) return INT16_MAX;
  if (x <= -32768.5) return INT16_MIN;
  return static_cast<int16_t>(nearest_away(x));
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

void store_fixed_state(const float *h, const float *c) {
  // Every 125th count the whole cell state is shrunk by 1024 (stored as c / 32
  // instead of 32 * c), and the count restarts.
  const bool rescale = (audio_clac + 1) % kRescalePeriod == 0;
  if (rescale) audio_clac = 0;
  for (int i = 0; i < kStateValues; ++i) {
    h0[i] = to_q16(h[i], kQ15);
    c0[i] = to_q16(c[i], rescale ? 1.0 / kQ5 : kQ5);
  }
}

void store_float_state(const float *h, const float *c) {
  for (int i = 0; i < kStateValues; ++i) {
    h0_float[i] = finite_or_zero(h[i]);
    c0_float[i] = finite_or_zero(c[i]);
  }
}

// Logistic of the mask logits: the exponential in single precision, sum and
// quotient in double.
void apply_masks(Denoise &dn, const float *logits) {
  float *mask = &dn.feat[0][0][0];
  for (int x = 0; x < kFeatures; ++x) {
    const float e = std::exp(-logits[x]);
    mask[x] = static_cast<float>(1.0 / (1.0 + static_cast<double>(e)));
  }
}

int16_t to_pcm(float v) {
  if (v > kClipLimit) return static_cast<int16_t>(kClipLimit);
  if (v < -kClipLimit) return static_cast<int16_t>(-kClipLimit);
  if (std::isnan(v)) return 0;  // its conversion would be undefined
  return static_cast<int16_t>(v);  // truncation toward zero
}

// Mixes the normalised overlap-add output with the dry window at strength s,
// adds one LSB of Gaussian dither and clips.
void mix_output(const float *window, float s, int16_t *out) {
  const double dry = static_cast<double>(1.0f - s);
  for (int n = 0; n < kBlockSamples; ++n) {
    const float wet = weight[n] != 0.0f ? outbuffer[n] / weight[n] : outbuffer[n];
    const double dry_term = dry * kPcmScaleD * window[n];
    float v = static_cast<float>(dry_term + static_cast<double>(s) * kPcmScaleD * wet);
    // A mix that is not a number (a bad network answer, or 0 x inf at
    // strength 0) passes the dry signal instead of silence.
    if (std::isnan(v)) v = static_cast<float>(dry_term);
    v = static_cast<float>(v + tavimor_generate_normal_random(0.0, 1.0));
    out[n] = to_pcm(v);
  }
}

// The steps after the host answered: masks, synthesis, mix, history.
void finish_block(Denoise &dn, const float *logits, const float *window, float s,
                  int16_t *out) {
  apply_masks(dn, logits);
  dn.postprocess(outbuffer);
  mix_output(window, s, out);
  ++audio_clac;
  std::memcpy(g_audio_data, window, sizeof g_audio_data);
}

}  // namespace

// The network input [2][257][8] in Q14, then the two 2 x 192 states in Q15 and
// Q5. Dimensions innermost first. Names are zero-filled to 256 bytes.
const nn_tensor_cfg in_cfg[kTensorCount] = {
    {"input", {8, 257, 2, 1}, kWordWidth, kInputWord5, 14, kWord7},
    {"h0", {1, kStateUnits, 1, kStateGroups}, kWordWidth, kStateWord5, 15, kWord7},
    {"c0", {1, kStateUnits, 1, kStateGroups}, kWordWidth, kStateWord5, 5, kWord7},
};

// --- set-up and release ---------------------------------------------------

// A host whose table lacks a slot the suppressor calls cannot be set up: the
// library would jump to address 0 at the first call of that slot.
static bool has_raw_ops(const nn_lib *lib) {
  const nn_lib_ops *ops = lib->ops;
  return ops != nullptr && ops->nn_raw_init != nullptr && ops->nn_raw_load != nullptr &&
         ops->nn_raw_forward != nullptr && ops->nn_raw_close != nullptr;
}

// Releases the instance through the host it was opened with and forgets the
// handle, so later calls report "not inited" instead of handing it to the
// host again. A host that has cleared its close slot since set-up cannot be
// asked; the handle is forgotten all the same.
static void release_instance() {
  const nn_lib_ops *ops = s_nn_top->ops;
  if (ops != nullptr && ops->nn_raw_close != nullptr) ops->nn_raw_close(s_nn_top, nn_raw_handle);
  nn_raw_handle = 0;
}

extern "C" int audio_net_ns_open(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4,
                                 nn_word w5) {
  if (lib == nullptr) {
    NN_ERR_LINE(508, "nn_lib not inited");
    return -1;
  }
  if (!has_raw_ops(lib)) {
    NN_ERR_LINE(514, "nn_raw_init failed");
    return -1;
  }
  // An instance still set up is released through the host it was opened
  // with, instead of leaking its handle.
  if (nn_raw_handle != 0) release_instance();
  s_nn_top = lib;
  if (lib->ops->nn_raw_init(lib, w1, kTensorCount, in_cfg, &nn_raw_handle) != 0) {
    // Whatever the host wrote before failing is no instance of ours.
    nn_raw_handle = 0;
    NN_ERR_LINE(514, "nn_raw_init failed");
    return -1;
  }
  // A failed load keeps the instance and its handle, so close can release it.
  if (lib->ops->nn_raw_load(lib, nn_raw_handle, w2, w3, w4, w5, kLoadMode) != 0) {
    NN_ERR_LINE(521, "nn_raw_init failed");
    return -1;
  }
  return 0;
}

extern "C" int audio_net_close(void) {
  if (nn_raw_handle == 0) {
    NN_ERR_LINE(762, "not inited");
    return -1;
  }
  release_instance();
  return 0;
}

// --- block calls ----------------------------------------------------------
//
// Module state changes only after the host has answered; on every failure the
// history, overlap-add buffer, recurrent state, counter and out stay as they were.
// The per-block Denoise is the only allocation: when memory for it runs out the
// call reports and fails instead of letting the exception cross the C interface.

namespace {
constexpr int kErrNoMemoryFixed = 536;
constexpr int kErrNoMemoryFloat = 650;
constexpr int kErrArgumentFixed = 530;
constexpr int kErrArgumentFloat = 645;

// A forward record the path can read: the record and its three arrays.
bool usable(const nn_raw_outputs *res) {
  return res != nullptr && res->out[0] != nullptr && res->out[1] != nullptr &&
         res->out[2] != nullptr;
}

// The slot is read again at every block, and a host may have cleared it (or
// its table) since set-up: a cleared slot answers as a failed forward instead
// of a jump to address 0.
const nn_raw_outputs *forward(const nn_tensor_buf *bufs) {
  const nn_lib_ops *ops = s_nn_top->ops;
  if (ops == nullptr || ops->nn_raw_forward == nullptr) return nullptr;
  return ops->nn_raw_forward(s_nn_top, nn_raw_handle, bufs);
}
}  // namespace

extern "C" int audio_net_ns_prcess(const int16_t *in, int16_t *out,
                                   unsigned int strength) try {
  Denoise dn;
  const float s = static_cast<float>(strength) / 100.0f;
  if (nn_raw_handle == 0) {
    NN_ERR_LINE(541, "not inited");
    return -1;
  }
  if (in == nullptr || out == nullptr) {
    NN_ERR_LINE(kErrArgumentFixed, "invalid argument");
    return -1;
  }
  float window[kWindowSamples];
  analyse_block(dn, in, window);

  FixedInput input;
  const float *feat = &dn.feat[0][0][0];
  // Features are tanh-squashed into [-1, 1]: every Q14 value fits.
  for (int x = 0; x < kFeatures; ++x)
    input[x] = static_cast<int16_t>(nearest_away(static_cast<double>(kQ14 * feat[x])));

  const nn_tensor_buf bufs[kTensorCount] = {tensor(input, sizeof input), tensor(h0, sizeof h0),
                                            tensor(c0, sizeof c0)};
  const nn_raw_outputs *res = forward(bufs);
  if (!usable(res)) {
    NN_ERR_LINE(573, "nn_t fail");
    return -1;
  }
  store_fixed_state(res->out[kFixedOrder.hidden], res->out[kFixedOrder.cell]);
  finish_block(dn, res->out[kFixedOrder.mask], window, s, out);
  return 0;
} catch (const std::bad_alloc &) {
  NN_ERR_LINE(kErrNoMemoryFixed, "out of memory");
  return -1;
}

extern "C" int audio_net_ns_prcess_float32(const int16_t *in, int16_t *out,
                                           unsigned int strength) try {
  Denoise dn;
  const float s = static_cast<float>(strength) / 100.0f;
  if (nn_raw_handle == 0) {
    NN_ERR_LINE(654, "not inited");
    return -1;
  }
  if (in == nullptr || out == nullptr) {
    NN_ERR_LINE(kErrArgumentFloat, "invalid argument");
    return -1;
  }
  float window[kWindowSamples];
  analyse_block(dn, in, window);

  FloatInput input;
  std::memcpy(input, &dn.feat[0][0][0], sizeof input);

  const nn_tensor_buf bufs[kTensorCount] = {tensor(input, sizeof input),
                                            tensor(h0_float, sizeof h0_float),
                                            tensor(c0_float, sizeof c0_float)};
  const nn_raw_outputs *res = forward(bufs);
  if (!usable(res)) {
    NN_ERR_LINE(688, "nn_t fail");
    return -1;
  }
  store_float_state(res->out[kFloatOrder.hidden], res->out[kFloatOrder.cell]);
  finish_block(dn, res->out[kFloatOrder.mask], window, s, out);
  return 0;
} catch (const std::bad_alloc &) {
  NN_ERR_LINE(kErrNoMemoryFloat, "out of memory");
  return -1;
}
