// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target for the detector calls, through the shared library: set-up,
// one frame and release with a host of our own. The host reports a frame size
// from the input (or leaves the descriptor as it found it), and its forward
// call returns the six output tensors of a 416 x 544 network filled from the
// input, or no table at all. The caller's image size in frame_info and the
// record count are fuzzed too.
//
// Input: a flags byte, the reported frame size, the caller's image size, a
// count mode and count, then the tensor plan of ppvpd_tensors.h.
//
// Checked: the result is -1 only when set-up failed or the host returned no
// table, otherwise a count in [0, min(max_count, 2000)] (0 for a negative
// max_count); records beyond the count are untouched, and so are bytes 24 to
// 287 of the written ones; each written record has a class id of 1, 2, 3 or
// 6, a confidence of at most 100 that does not rise from one record to the
// next, and edges with left <= right and top <= bottom within the caller's
// image. The host checks its arguments and the resize rule.
#include <cstdint>
#include <cstring>

#include "DB_PPVPD.h"
#include "fuzz_input.h"
#include "nn_lib.h"
#include "ppvpd_tensors.h"

namespace {

constexpr int32_t kNetWidth = 416;
constexpr int32_t kNetHeight = 544;
constexpr int32_t kHandle = 0x3c;
constexpr nn_word kImage = 0xf00d;
constexpr int kMaxFound = 2000;
constexpr int kRecords = 2048;  // more than the library may ever write
constexpr uint8_t kSentinel = 0xa5;
// The lowest confidence a box above the score threshold (probability 0.3) can
// carry once truncated.
constexpr uint32_t kMinConfidence = 29;

struct Host {
  bool open_fails = false;
  bool leave_desc = false;
  nn_image_desc reported = {};
  bool forward_fails = false;
  PpvpdTensors tensors;
  int resize_calls = 0;
  int forward_calls = 0;
  int close_calls = 0;
};

Host *g_host_state = nullptr;
Host &state() { return *g_host_state; }

int host_open(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word, int32_t mode, int32_t *handle) {
  FUZZ_CHECK(mode == 1 && handle != nullptr, "nn_open arguments");
  // A failing host may still have written a handle.
  *handle = kHandle;
  return state().open_fails ? -3 : 0;
}

int host_get_image(nn_lib *, nn_word image, nn_image_desc *desc) {
  FUZZ_CHECK(image == kImage && desc != nullptr, "nn_get_image arguments");
  for (int32_t w : desc->word) FUZZ_CHECK(w == 0, "descriptor not zeroed");
  if (!state().leave_desc) *desc = state().reported;
  return 0;
}

int host_resize(nn_lib *, int32_t handle, int32_t mode, nn_image_desc src, nn_image_desc dst) {
  FUZZ_CHECK(handle == kHandle && mode == 1, "nn_resize_image handle %d mode %d", handle, mode);
  const nn_image_desc seen = state().leave_desc ? nn_image_desc{} : state().reported;
  FUZZ_CHECK(std::memcmp(&src, &seen, sizeof src) == 0, "resize source is not the descriptor");
  FUZZ_CHECK(dst.word[0] == 0 && dst.word[1] == 0 && dst.word[2] == kNetWidth &&
                 dst.word[3] == kNetHeight,
             "resize target");
  ++state().resize_calls;
  return 0;
}

float **host_forward(nn_lib *, int32_t handle, nn_word image) {
  FUZZ_CHECK(handle == kHandle && image == kImage, "nn_forward arguments");
  ++state().forward_calls;
  return state().forward_fails ? nullptr : state().tensors.table();
}

int host_close(nn_lib *, int32_t handle) {
  FUZZ_CHECK(handle == kHandle, "nn_close handle %d", handle);
  ++state().close_calls;
  return 0;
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
nn_lib g_lib = {&kOps};

int count_from(uint8_t mode, FuzzInput &input) {
  const int32_t raw = input.i32();
  switch (mode % 4) {
    case 0: return raw;
    case 1: return static_cast<int>(static_cast<uint32_t>(raw) % 16);
    case 2: return static_cast<int>(static_cast<uint32_t>(raw) % (kMaxFound + 101));
    default: return static_cast<int>(static_cast<uint32_t>(raw) | 0x80000000u);
  }
}

// The conversion of an image side to a bound for the record edges: the side in
// single precision, truncated, and 0 for a side of 0 or less.
uint32_t edge_bound(int32_t side) {
  const float f = static_cast<float>(side);
  return f > 0.0f ? static_cast<uint32_t>(f) : 0u;
}

// The caller's records as they were before the call.
_PPVD_RESULT g_pristine[kRecords];

bool untouched(const void *p, const void *pristine, size_t n) {
  return std::memcmp(p, pristine, n) == 0;
}

void check_records(const _PPVD_RESULT *out, int n, const int32_t *frame_info) {
  const uint32_t width = edge_bound(frame_info[2]);
  const uint32_t height = edge_bound(frame_info[3]);
  for (int i = 0; i < n; ++i) {
    const _PPVD_RESULT &r = out[i];
    FUZZ_CHECK(untouched(r.caller, g_pristine[i].caller, sizeof r.caller),
               "record %d: bytes 24..287 written", i);
    FUZZ_CHECK(r.class_id == 1 || r.class_id == 2 || r.class_id == 3 || r.class_id == 6,
               "record %d: class %d", i, r.class_id);
    FUZZ_CHECK(r.confidence >= kMinConfidence && r.confidence <= 100, "record %d: confidence %u",
               i, r.confidence);
    FUZZ_CHECK(i == 0 || r.confidence <= out[i - 1].confidence,
               "record %d: confidence %u after %u", i, r.confidence, out[i - 1].confidence);
    FUZZ_CHECK(r.left <= r.right && r.right <= width, "record %d: left %u right %u width %u", i,
               r.left, r.right, width);
    FUZZ_CHECK(r.top <= r.bottom && r.bottom <= height, "record %d: top %u bottom %u height %u",
               i, r.top, r.bottom, height);
  }
  if (!untouched(out + n, g_pristine + n, (kRecords - n) * sizeof out[0])) {
    int i = n;
    while (untouched(&out[i], &g_pristine[i], sizeof out[i])) ++i;
    FUZZ_CHECK(false, "record %d written beyond the count %d", i, n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Host host;
  static _PPVD_RESULT out[kRecords];
  static bool sized = false;
  if (!sized) {
    const int32_t cells[kFuzzLevels] = {52 * 68, 26 * 34, 13 * 17};
    host.tensors.resize(cells);
    std::memset(g_pristine, kSentinel, sizeof g_pristine);
    sized = true;
  }
  g_host_state = &host;

  FuzzInput input(data, size);
  const uint8_t flags = input.u8();
  host.open_fails = (flags & 7) == 7;
  host.forward_fails = (flags & 0x18) == 0x18;
  host.leave_desc = (flags & 0x20) != 0;
  host.reported = {};
  const int32_t reported_w = input.i32();
  const int32_t reported_h = input.i32();
  host.reported.word[0] = 0x11;
  host.reported.word[1] = 0x22;
  host.reported.word[2] = (flags & 0x40) ? kNetWidth : reported_w;
  host.reported.word[3] = (flags & 0x40) ? kNetHeight : reported_h;
  int32_t frame_info[4] = {0, 0, input.i32(), input.i32()};
  const uint8_t count_mode = input.u8();
  const int max_count = count_from(count_mode, input);
  host.tensors.fill(input);
  host.resize_calls = host.forward_calls = host.close_calls = 0;
  std::memcpy(out, g_pristine, sizeof out);

  const int init_rc = DB_PPVPD_init(&g_lib, 1, 2, 3, 4, 5, kNetWidth, kNetHeight);
  FUZZ_CHECK(init_rc == (host.open_fails ? -1 : 0), "init gave %d", init_rc);

  const int rc = DB_PPVPD_process(kImage, frame_info, max_count, out);
  if (host.open_fails) {
    // A failed set-up leaves the library not set up: nothing reaches the host.
    FUZZ_CHECK(rc == -1 && host.forward_calls == 0, "process after a failed init gave %d", rc);
    check_records(out, 0, frame_info);
    FUZZ_CHECK(DB_PPVPD_uninit() == -1 && host.close_calls == 0, "uninit after a failed init");
    return 0;
  }

  const bool net_size = !host.leave_desc && host.reported.word[2] == kNetWidth &&
                        host.reported.word[3] == kNetHeight;
  FUZZ_CHECK(host.resize_calls == (net_size ? 0 : 1), "%d resize calls", host.resize_calls);
  FUZZ_CHECK(host.forward_calls == 1, "%d forward calls", host.forward_calls);
  if (host.forward_fails) {
    FUZZ_CHECK(rc == -1, "process without a table gave %d", rc);
    check_records(out, 0, frame_info);
  } else {
    int limit = max_count < kMaxFound ? max_count : kMaxFound;
    if (limit < 0) limit = 0;
    FUZZ_CHECK(rc >= 0 && rc <= limit, "process gave %d for max_count %d", rc, max_count);
    check_records(out, rc, frame_info);
  }

  FUZZ_CHECK(DB_PPVPD_uninit() == 0 && host.close_calls == 1, "uninit");
  return 0;
}
