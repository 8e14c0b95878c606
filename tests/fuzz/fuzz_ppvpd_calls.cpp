// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target for the detector's edges, through the shared library: the input
// chooses the call order (process before init, init twice, uninit twice,
// reinit), the network size given to init (0, negative, huge or ordinary), the
// host (null, a table with a hole, nn_open failing with any result after
// writing a handle, a per-frame or close slot cleared after set-up), and per
// frame the caller's arguments (null frame_info or
// records, any max_count, any image size) and the forward answer (no table, a
// table with a null tensor, tensors from the input).
//
// The target keeps its own model of the library: whether it is set up, with
// which handle and network size. Checked after every step: the result code;
// which host slots were called, always with the handle of the set-up in force
// (so a refused call changed nothing the next frame sees); refused frames
// write no record; written records have a class id of 1, 2, 3 or 6, a
// confidence within 0..100 and edges within the caller's image, and the
// caller's bytes 24..287 and the records beyond the count stay untouched.
//
// Input: a sequence of steps, each an op byte followed by its fields, then the
// tensor plan of ppvpd_tensors.h for each frame.
#include <cstdint>
#include <cstring>

#include "DB_PPVPD.h"
#include "fuzz_input.h"
#include "nn_lib.h"
#include "ppvpd_tensors.h"

namespace {

constexpr int kMaxSteps = 12;
constexpr int kMaxFound = 2000;
constexpr int kRecords = 64;
constexpr int kStrides[kFuzzLevels] = {8, 16, 32};
constexpr int64_t kMaxPlaneFloats = 1 << 19;  // frames of larger networks are not run
constexpr uint8_t kSentinel = 0xa5;
constexpr nn_word kImage = 0xf00d;

struct Host {
  int open_result = 0;
  int32_t handle_to_write = 0;
  enum Answer { kTensors, kNoTable, kHole } answer = kTensors;
  int hole = 0;
  nn_image_desc reported{};
  PpvpdTensors tensors;
  int open_calls = 0, forward_calls = 0, close_calls = 0, image_calls = 0;
  int32_t last_handle = 0;
  int32_t close_handle = 0;          // of the last close
  int32_t first_close_handle = 0;    // of the first close since the step began
  int closes_in_step = 0;
  float *holed[2 * kFuzzLevels];
};

Host g_host;

struct Model {
  bool set_up = false;
  int32_t handle = 0;
  int width = 0, height = 0;
};

Model g_model;

int host_open(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word, int32_t, int32_t *handle) {
  ++g_host.open_calls;
  *handle = g_host.handle_to_write;  // written even when failing
  return g_host.open_result;
}

int host_get_image(nn_lib *, nn_word, nn_image_desc *desc) {
  ++g_host.image_calls;
  *desc = g_host.reported;
  return 0;
}

int host_resize(nn_lib *, int32_t handle, int32_t, nn_image_desc, nn_image_desc) {
  g_host.last_handle = handle;
  return 0;
}

float **host_forward(nn_lib *, int32_t handle, nn_word) {
  ++g_host.forward_calls;
  g_host.last_handle = handle;
  switch (g_host.answer) {
    case Host::kNoTable: return nullptr;
    case Host::kHole:
      std::memcpy(g_host.holed, g_host.tensors.table(), sizeof g_host.holed);
      g_host.holed[g_host.hole] = nullptr;
      return g_host.holed;
    default: return g_host.tensors.table();
  }
}

int host_close(nn_lib *, int32_t handle) {
  ++g_host.close_calls;
  g_host.close_handle = handle;
  if (g_host.closes_in_step++ == 0) g_host.first_close_handle = handle;
  return -7;  // ignored
}

nn_lib_ops make_ops() {
  nn_lib_ops ops{};
  ops.nn_open = host_open;
  ops.nn_get_image = host_get_image;
  ops.nn_resize_image = host_resize;
  ops.nn_forward = host_forward;
  ops.nn_close = host_close;
  return ops;
}

const nn_lib_ops kOps = make_ops();
// The table of the host that is set up: a step may clear a slot of it for one
// call, as a host may after a successful set-up.
nn_lib_ops g_table = kOps;
nn_lib g_lib = {&g_table};

// Clears the slot `pick` (1 nn_get_image, 2 nn_resize_image, 3 nn_forward,
// 4 nn_close; anything else none) of the set-up host's table; returns whether one was.
bool clear_slot(int pick) {
  switch (pick) {
    case 1: g_table.nn_get_image = nullptr; return true;
    case 2: g_table.nn_resize_image = nullptr; return true;
    case 3: g_table.nn_forward = nullptr; return true;
    case 4: g_table.nn_close = nullptr; return true;
    default: return false;
  }
}

// An independent statement of which network sizes the post-processor takes.
bool sizeable(int width, int height) {
  if (width < 1 || height < 1) return false;
  int64_t cells = 0;
  for (int s : kStrides) cells += static_cast<int64_t>(width / s) * (height / s);
  return cells * 48 <= INT32_MAX;
}

int side_from(FuzzInput &in) {
  const uint8_t pick = in.u8();
  switch (pick % 6) {
    case 0: return in.i32();                    // anything, huge and negative included
    case 1: return 0;
    case 2: return -static_cast<int>(pick);
    case 3: return 1 + in.u16() % 640;          // small networks
    default: return pick & 1 ? 416 : 544;
  }
}

void init_step(FuzzInput &in) {
  const uint8_t how = in.u8();
  const int width = side_from(in), height = side_from(in);
  g_host.open_result = (how & 3) == 0 ? in.i32() : 0;
  g_host.handle_to_write = (how & 4) ? in.i32() : 0x3c + (how >> 5);
  const int holes = (how >> 3) & 3;  // 0: good; 1: null lib; 2: no table; 3: a slot missing
  nn_lib_ops holed = kOps;
  nn_lib bad = {&holed};
  nn_lib *lib = holes == 0 ? &g_lib : holes == 1 ? nullptr : &bad;
  if (holes == 2) bad.ops = nullptr;
  if (holes == 3) {
    switch (in.u8() % 5) {
      case 0: holed.nn_open = nullptr; break;
      case 1: holed.nn_get_image = nullptr; break;
      case 2: holed.nn_resize_image = nullptr; break;
      case 3: holed.nn_forward = nullptr; break;
      default: holed.nn_close = nullptr; break;
    }
  }

  const int opens = g_host.open_calls, closes = g_host.close_calls;
  const int rc = DB_PPVPD_init(lib, 1, 2, 3, 4, 5, width, height);
  if (holes != 0) {
    FUZZ_CHECK(rc == -1 && g_host.open_calls == opens && g_host.close_calls == closes,
               "init with a bad host gave %d", rc);
    return;  // the earlier set-up stands
  }
  // A set-up in force is closed first, through its own handle.
  const int expected_closes = g_model.set_up ? 1 : 0;
  FUZZ_CHECK(!g_model.set_up || g_host.first_close_handle == g_model.handle,
             "released handle %d, not %d", g_host.first_close_handle, g_model.handle);
  g_model.set_up = false;
  FUZZ_CHECK(g_host.open_calls == opens + 1, "nn_open not called once");
  if (g_host.open_result < 0) {
    FUZZ_CHECK(rc == -1 && g_host.close_calls == closes + expected_closes, "failed open gave %d", rc);
    return;
  }
  if (!sizeable(width, height)) {
    // The model just opened is closed again.
    FUZZ_CHECK(rc == -1 && g_host.close_calls == closes + expected_closes + 1 &&
                   g_host.close_handle == g_host.handle_to_write,
               "init %d x %d gave %d", width, height, rc);
    return;
  }
  FUZZ_CHECK(rc == 0 && g_host.close_calls == closes + expected_closes, "init %d x %d gave %d", width,
             height, rc);
  g_model = {g_host.handle_to_write != 0, g_host.handle_to_write, width, height};
}

uint32_t edge_bound(int32_t side) {
  const float f = static_cast<float>(side);
  return f > 0.0f ? static_cast<uint32_t>(f) : 0u;
}

void process_step(FuzzInput &in) {
  const uint8_t how = in.u8();
  int max_count = (how & 3) == 0 ? in.i32() : static_cast<int>(in.u8() % (kRecords + 1));
  if (max_count > kRecords) max_count = kRecords;  // the records the target has
  int32_t info[4] = {0, 0, (how & 4) ? in.i32() : 1920, (how & 4) ? in.i32() : 1080};
  const bool null_info = (how & 0x18) == 0x08, null_out = (how & 0x18) == 0x10;
  g_host.answer = (how & 0x60) == 0x20 ? Host::kNoTable : (how & 0x60) == 0x40 ? Host::kHole : Host::kTensors;
  const uint8_t extra = in.u8();
  g_host.hole = (how >> 7) + 2 * (extra % 3);
  const int cleared = (extra >> 5) < 4 ? (extra >> 5) : 0;  // a per-frame slot, mostly none
  g_host.reported = {{0, 0, (how & 0x80) ? 416 : 640, (how & 0x80) ? 544 : 480}};

  // Tensors at the size of the network set up (none when nothing is); a
  // network too large to feed here is not run.
  int32_t cells[kFuzzLevels] = {};
  int64_t largest = 0;
  for (int l = 0; l < kFuzzLevels && g_model.set_up; ++l) {
    const int64_t n = static_cast<int64_t>(g_model.width / kStrides[l]) * (g_model.height / kStrides[l]);
    cells[l] = static_cast<int32_t>(n > 0 ? n : 0);
    largest = n * 48 > largest ? n * 48 : largest;
  }
  if (largest > kMaxPlaneFloats) return;
  static int32_t sized[kFuzzLevels] = {-1, -1, -1};
  if (std::memcmp(sized, cells, sizeof sized) != 0) {
    g_host.tensors.resize(cells);  // exactly the network's size, for the sanitizer
    std::memcpy(sized, cells, sizeof sized);
  }
  g_host.tensors.fill(in);

  static _PPVD_RESULT out[kRecords], pristine[kRecords];
  std::memset(pristine, kSentinel, sizeof pristine);
  std::memcpy(out, pristine, sizeof out);
  const int forwards = g_host.forward_calls, images = g_host.image_calls;
  const bool slot_cleared = clear_slot(cleared);
  const int rc = DB_PPVPD_process(kImage, null_info ? nullptr : info, max_count, null_out ? nullptr : out);
  g_table = kOps;
  // A cleared slot fails the frame before any host call, as a failed forward.
  const bool refused = !g_model.set_up || (max_count > 0 && (null_info || null_out)) || slot_cleared;
  if (refused) {
    FUZZ_CHECK(rc == -1 && g_host.forward_calls == forwards && g_host.image_calls == images,
               "refused frame gave %d", rc);
    FUZZ_CHECK(std::memcmp(out, pristine, sizeof out) == 0, "refused frame wrote records");
    return;
  }
  FUZZ_CHECK(g_host.forward_calls == forwards + 1 && g_host.last_handle == g_model.handle,
             "forward with handle %d, not %d", g_host.last_handle, g_model.handle);
  if (g_host.answer != Host::kTensors) {
    FUZZ_CHECK(rc == -1 && std::memcmp(out, pristine, sizeof out) == 0, "frame without tensors gave %d", rc);
    return;
  }
  int limit = max_count < kMaxFound ? max_count : kMaxFound;
  if (limit < 0) limit = 0;
  FUZZ_CHECK(rc >= 0 && rc <= limit, "frame gave %d for max_count %d", rc, max_count);
  const uint32_t width = edge_bound(info[2]), height = edge_bound(info[3]);
  for (int i = 0; i < rc; ++i) {
    const _PPVD_RESULT &r = out[i];
    FUZZ_CHECK(r.class_id == 1 || r.class_id == 2 || r.class_id == 3 || r.class_id == 6,
               "record %d: class %d", i, r.class_id);
    FUZZ_CHECK(r.confidence <= 100, "record %d: confidence %u", i, r.confidence);
    FUZZ_CHECK(r.left <= r.right && r.right <= width && r.top <= r.bottom && r.bottom <= height,
               "record %d: %u,%u-%u,%u in %u x %u", i, r.left, r.top, r.right, r.bottom, width, height);
    FUZZ_CHECK(std::memcmp(r.caller, pristine[i].caller, sizeof r.caller) == 0,
               "record %d: caller's bytes written", i);
  }
  FUZZ_CHECK(std::memcmp(out + rc, pristine + rc, (kRecords - rc) * sizeof out[0]) == 0,
             "records beyond the count %d written", rc);
}

void uninit_step(FuzzInput &in) {
  // A host that cleared its close slot cannot be asked; the set-up is released all the same.
  const bool slot_cleared = in.u8() % 8 == 0 && clear_slot(4);
  const int closes = g_host.close_calls;
  const int rc = DB_PPVPD_uninit();
  g_table = kOps;
  if (!g_model.set_up) {
    FUZZ_CHECK(rc == -1 && g_host.close_calls == closes, "uninit while not set up gave %d", rc);
    return;
  }
  FUZZ_CHECK(rc == 0 && g_host.close_calls == closes + (slot_cleared ? 0 : 1) &&
                 (slot_cleared || g_host.close_handle == g_model.handle),
             "uninit gave %d", rc);
  g_model.set_up = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  for (int step = 0; step < kMaxSteps && in.rest_size() > 0; ++step) {
    g_host.closes_in_step = 0;
    switch (in.u8() % 4) {
      case 0: init_step(in); break;
      case 3: uninit_step(in); break;
      default: process_step(in); break;
    }
  }
  return 0;
}
