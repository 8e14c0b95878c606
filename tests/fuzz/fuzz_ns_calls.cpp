// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target for the noise suppressor's edges, through the shared library:
// the input chooses the call order (blocks before open, close twice, reopen,
// open with a null host or a table with a hole, a host that clears its forward
// or close slot after set-up, null sample buffers) and every
// answer of the host (set-up and load failing with any result, a handle
// written before failing, forward records that are null or hold a null array,
// state and mask values from raw float patterns), with strengths over the
// whole unsigned range.
//
// The target keeps its own model of what the library must do: whether it is
// set up and with which handle, and the recurrent state each path will hand
// the host next (the state the host returned, stored as the path stores it:
// Q15 / Q5 with saturation and the periodic cell-state shrink on the 16-bit
// path, non-finite values as 0). Checked after every step: the result code;
// which host slots were called, with the handle of the instance that is set
// up; a failed block leaves out untouched and changes nothing, so the next
// forward of that path receives exactly the state the failed one received;
// every sample a successful block writes is within +-32767.
//
// Input: a sequence of steps, each an op byte followed by its fields; the
// bytes after the steps' fields are read as they come (an exhausted input
// reads zeros and ends the sequence).
#include <cmath>
#include <cstdint>
#include <cstring>

#include "audio_net_ns.h"
#include "fuzz_input.h"
#include "nn_lib.h"

namespace {

constexpr int kBlock = AUDIO_NET_NS_BLOCK;
constexpr int kFeatures = 2 * 257 * 8;
constexpr int kState = 384;
constexpr int kMaxSteps = 24;
constexpr int kRescalePeriod = 125;  // the 16-bit path's cell-state shrink
constexpr int16_t kUntouched = INT16_MIN;  // never written by a successful block

enum Path { kFixed = 0, kFloat = 1 };

// What the host does on its next calls, and what it saw.
struct Host {
  int init_result = 0;
  bool init_writes_handle = true;
  int32_t handle_to_write = 0;
  int load_result = 0;
  enum Answer { kGood, kNullRecord, kHole0, kHole1, kHole2 } answer = kGood;
  bool raw_bits = false;  // answers as raw float patterns, else small values
  uint32_t fill_seed = 0;

  int init_calls = 0, load_calls = 0, forward_calls = 0, close_calls = 0;
  int32_t last_handle = 0;   // handle of the last load, forward or close
  int32_t close_handle = 0;  // handle of the last close
  uint8_t seen_state[2 * kState * 4];  // h then c as handed over (either width)
  size_t seen_bytes = 0;

  float mask[kFeatures], hidden[kState], cell[kState];
  nn_raw_outputs record{};
};

Host g_host;

// The library as the target expects it to be.
struct Model {
  bool set_up = false;
  int32_t handle = 0;
  // State each path hands over next, as bytes (int16 or float); unknown until
  // that path's first successful block of this process.
  bool known[2] = {false, false};
  uint8_t state[2][2 * kState * 4];
  int32_t blocks = 0;  // the library's block counter, restarted by the shrink
};

Model g_model;

void fill_answer() {
  uint32_t s = g_host.fill_seed * 2654435761u + 12345u;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  auto value = [&](void) -> float {
    const uint32_t r = next();
    if (g_host.raw_bits) return FuzzInput::float_from_bits(r);
    return static_cast<float>(static_cast<int32_t>(r % 4001) - 2000) / 100.0f;
  };
  for (float &v : g_host.mask) v = value();
  for (float &v : g_host.hidden) v = value();
  for (float &v : g_host.cell) v = value() * 40.0f;  // reaches the Q5 limit
}

int host_raw_init(nn_lib *, nn_word, int32_t count, const nn_tensor_cfg *cfg, int32_t *handle) {
  FUZZ_CHECK(count == 3 && cfg != nullptr && handle != nullptr, "nn_raw_init arguments");
  ++g_host.init_calls;
  if (g_host.init_writes_handle) *handle = g_host.handle_to_write;
  return g_host.init_result;
}

int host_raw_load(nn_lib *, int32_t handle, nn_word, nn_word, nn_word, nn_word, int32_t) {
  ++g_host.load_calls;
  g_host.last_handle = handle;
  return g_host.load_result;
}

const nn_raw_outputs *host_raw_forward(nn_lib *, int32_t handle, const nn_tensor_buf *bufs) {
  ++g_host.forward_calls;
  g_host.last_handle = handle;
  FUZZ_CHECK(bufs != nullptr && bufs[1].data != nullptr && bufs[2].data != nullptr, "buffer list");
  FUZZ_CHECK(bufs[1].size == bufs[2].size && (bufs[1].size == 768 || bufs[1].size == 1536),
             "state sizes %u %u", bufs[1].size, bufs[2].size);
  g_host.seen_bytes = bufs[1].size + bufs[2].size;
  std::memcpy(g_host.seen_state, bufs[1].data, bufs[1].size);
  std::memcpy(g_host.seen_state + bufs[1].size, bufs[2].data, bufs[2].size);
  if (g_host.answer == Host::kNullRecord) return nullptr;
  const bool float_path = bufs[1].size == 1536;
  nn_raw_outputs &o = g_host.record;
  o = float_path ? nn_raw_outputs{{g_host.mask, g_host.hidden, g_host.cell}}
                 : nn_raw_outputs{{g_host.hidden, g_host.cell, g_host.mask}};
  if (g_host.answer >= Host::kHole0) o.out[g_host.answer - Host::kHole0] = nullptr;
  return &o;
}

int host_raw_close(nn_lib *, int32_t handle) {
  ++g_host.close_calls;
  g_host.last_handle = g_host.close_handle = handle;
  return static_cast<int>(handle);  // any result: the library ignores it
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
// The table of the host that is set up: a step may clear a slot of it for one
// call, as a host may after a successful set-up.
nn_lib_ops g_table = kOps;
nn_lib g_lib = {&g_table};

// Nearest integer, halves away from zero, saturated to 16 bits; non-finite
// values as 0. An independent statement of how the 16-bit path stores state.
int16_t stored_q16(float v, double scale) {
  if (!std::isfinite(v)) return 0;
  const double x = std::round(static_cast<double>(v) * scale);
  if (x > 32767.0) return 32767;
  if (x < -32768.0) return -32768;
  return static_cast<int16_t>(x);
}

void expect_stored_state(Path path) {
  uint8_t *dst = g_model.state[path];
  if (path == kFloat) {
    float s[2 * kState];
    for (int i = 0; i < kState; ++i) {
      s[i] = std::isfinite(g_host.hidden[i]) ? g_host.hidden[i] : 0.0f;
      s[kState + i] = std::isfinite(g_host.cell[i]) ? g_host.cell[i] : 0.0f;
    }
    std::memcpy(dst, s, sizeof s);
  } else {
    const bool shrink = (g_model.blocks + 1) % kRescalePeriod == 0;
    if (shrink) g_model.blocks = 0;
    int16_t s[2 * kState];
    for (int i = 0; i < kState; ++i) {
      s[i] = stored_q16(g_host.hidden[i], 32768.0);
      s[kState + i] = stored_q16(g_host.cell[i], shrink ? 1.0 / 32.0 : 32.0);
    }
    std::memcpy(dst, s, sizeof s);
  }
  g_model.known[path] = true;
}

void open_step(FuzzInput &in) {
  const uint8_t how = in.u8();
  g_host.init_result = (how & 3) == 0 ? in.i32() : 0;
  g_host.init_writes_handle = (how & 4) == 0;
  g_host.handle_to_write = (how & 8) ? in.i32() : 0x51 + (how >> 4);
  g_host.load_result = (how & 0x30) == 0x30 ? in.i32() : 0;
  const int holes = how >> 6;  // 0: good table; 1: null lib; 2: no table; 3: a slot missing
  nn_lib_ops holed = kOps;
  nn_lib bad = {&holed};
  nn_lib *lib = &g_lib;
  if (holes == 1) lib = nullptr;
  if (holes == 2) bad.ops = nullptr;
  if (holes == 3) {
    switch (in.u8() % 4) {
      case 0: holed.nn_raw_init = nullptr; break;
      case 1: holed.nn_raw_load = nullptr; break;
      case 2: holed.nn_raw_forward = nullptr; break;
      default: holed.nn_raw_close = nullptr; break;
    }
  }
  if (holes >= 2) lib = &bad;

  const Host before = g_host;
  const int rc = audio_net_ns_open(lib, 1, 2, 3, 4, 5);
  if (holes != 0) {
    // Refused before the host is reached; the earlier set-up stands.
    FUZZ_CHECK(rc == -1, "open with a bad host gave %d", rc);
    FUZZ_CHECK(g_host.init_calls == before.init_calls && g_host.close_calls == before.close_calls,
               "a bad host was called");
    return;
  }
  // An instance still set up is released first, with its own handle.
  const int releases = g_model.set_up ? 1 : 0;
  FUZZ_CHECK(g_host.close_calls == before.close_calls + releases, "open released %d instances",
             g_host.close_calls - before.close_calls);
  FUZZ_CHECK(releases == 0 || g_host.close_handle == g_model.handle, "released handle %d, not %d",
             g_host.close_handle, g_model.handle);
  FUZZ_CHECK(g_host.init_calls == before.init_calls + 1, "nn_raw_init not called once");
  const int32_t written = g_host.init_writes_handle ? g_host.handle_to_write : 0;
  if (g_host.init_result != 0) {
    FUZZ_CHECK(rc == -1 && g_host.load_calls == before.load_calls, "failed init gave %d", rc);
    g_model.set_up = false;
    g_model.handle = 0;
    return;
  }
  FUZZ_CHECK(g_host.load_calls == before.load_calls + 1 && g_host.last_handle == written,
             "nn_raw_load with handle %d, not %d", g_host.last_handle, written);
  FUZZ_CHECK(rc == (g_host.load_result != 0 ? -1 : 0), "open gave %d", rc);
  // A failed load keeps its handle, as does a good one.
  g_model.handle = written;
  g_model.set_up = written != 0;
}

void block_step(FuzzInput &in, Path path) {
  const uint8_t how = in.u8();
  const unsigned strength = in.u32();
  g_host.answer = static_cast<Host::Answer>((how & 7) < 5 ? (how & 7) : 0);  // mostly good
  g_host.raw_bits = (how & 8) != 0;
  g_host.fill_seed = in.u32();
  fill_answer();
  const bool null_in = (how & 0x70) == 0x10, null_out = (how & 0x70) == 0x20;
  const bool slot_cleared = (how & 0x70) == 0x30;  // fails as a null forward record

  static int16_t pcm[kBlock], out[kBlock], pristine[kBlock];
  for (int i = 0; i < kBlock; ++i)
    pcm[i] = static_cast<int16_t>((g_host.fill_seed >> (i % 16)) * 40503u + static_cast<unsigned>(i) * 977u);
  for (int16_t &v : out) v = kUntouched;
  std::memcpy(pristine, out, sizeof out);

  const int calls = g_host.forward_calls;
  if (slot_cleared) g_table.nn_raw_forward = nullptr;
  const int rc = path == kFloat ? audio_net_ns_prcess_float32(null_in ? nullptr : pcm,
                                                              null_out ? nullptr : out, strength)
                                : audio_net_ns_prcess(null_in ? nullptr : pcm,
                                                      null_out ? nullptr : out, strength);
  g_table.nn_raw_forward = kOps.nn_raw_forward;
  const bool reaches_host = g_model.set_up && !null_in && !null_out && !slot_cleared;
  FUZZ_CHECK(g_host.forward_calls == calls + (reaches_host ? 1 : 0), "forward called %d times",
             g_host.forward_calls - calls);
  if (!reaches_host) {
    FUZZ_CHECK(rc == -1 && std::memcmp(out, pristine, sizeof out) == 0, "refused block gave %d", rc);
    return;
  }
  FUZZ_CHECK(g_host.last_handle == g_model.handle, "forward with handle %d, not %d",
             g_host.last_handle, g_model.handle);
  // The state handed over is what the last successful block of this path left.
  if (g_model.known[path])
    FUZZ_CHECK(std::memcmp(g_host.seen_state, g_model.state[path], g_host.seen_bytes) == 0,
               "path %d: state handed over differs from the stored one", path);
  if (g_host.answer != Host::kGood) {
    FUZZ_CHECK(rc == -1 && std::memcmp(out, pristine, sizeof out) == 0, "failed forward gave %d", rc);
    // Nothing changed: the next forward of this path sees the same state.
    std::memcpy(g_model.state[path], g_host.seen_state, g_host.seen_bytes);
    g_model.known[path] = true;
    return;
  }
  FUZZ_CHECK(rc == 0, "block gave %d", rc);
  for (int n = 0; n < kBlock; ++n)
    FUZZ_CHECK(out[n] >= -32767 && out[n] <= 32767, "out[%d] = %d", n, out[n]);
  expect_stored_state(path);
  ++g_model.blocks;
}

void close_step(FuzzInput &in) {
  // A host that cleared its close slot cannot be asked; the handle is forgotten all the same.
  const bool slot_cleared = in.u8() % 8 == 0;
  const int closes = g_host.close_calls;
  if (slot_cleared) g_table.nn_raw_close = nullptr;
  const int rc = audio_net_close();
  g_table.nn_raw_close = kOps.nn_raw_close;
  if (!g_model.set_up) {
    FUZZ_CHECK(rc == -1 && g_host.close_calls == closes, "close while not set up gave %d", rc);
    return;
  }
  FUZZ_CHECK(rc == 0 && g_host.close_calls == closes + (slot_cleared ? 0 : 1) &&
                 (slot_cleared || g_host.last_handle == g_model.handle),
             "close gave %d", rc);
  g_model.set_up = false;
  g_model.handle = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  for (int step = 0; step < kMaxSteps && in.rest_size() > 0; ++step) {
    switch (in.u8() % 5) {
      case 0: open_step(in); break;
      case 1: block_step(in, kFixed); break;
      case 2: block_step(in, kFloat); break;
      case 3: close_step(in); break;
      default: block_step(in, (step & 1) ? kFloat : kFixed); break;
    }
  }
  return 0;
}
