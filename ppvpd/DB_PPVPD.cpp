// SPDX-License-Identifier: BSD-3-Clause
// The exported detector calls: open the model through the host, run a frame
// from the host's image to the caller's records, close the model.
#include "DB_PPVPD.h"

#include "nn_err_line.h"
#include "ppvpd_internal.h"

namespace {

// Network input size the model is fed at; frames of another size are resized.
constexpr int32_t kNetWidth = 416;
constexpr int32_t kNetHeight = 544;
constexpr nn_image_desc kNetInputRect = {{0, 0, kNetWidth, kNetHeight}};
constexpr int32_t kHostMode = 1;  // the constant the host expects in nn_open and nn_resize_image

// Error line numbers, one per failure.
constexpr int kErrNoLib = 23;
constexpr int kErrOpen = 30;
constexpr int kErrCreate = 38;
constexpr int kErrTable = 41;
constexpr int kErrProcessArgument = 55;
constexpr int kErrProcessNotInited = 58;
constexpr int kErrForward = 72;
constexpr int kErrUninitNotInited = 90;

// One detector stream per loaded library. A handle of 0 means not set up.
nn_lib *s_nn_top = nullptr;
int32_t s_nn_handle = 0;
PPVD_TOP *s_ppostproccess = nullptr;

const nn_lib_ops &ops() { return *s_nn_top->ops; }

// A host whose table lacks a slot the detector calls cannot be set up: the
// library would jump to address 0 at the first call of that slot.
bool has_detector_ops(const nn_lib *lib) {
  const nn_lib_ops *t = lib->ops;
  return t != nullptr && t->nn_open != nullptr && t->nn_get_image != nullptr &&
         t->nn_resize_image != nullptr && t->nn_forward != nullptr && t->nn_close != nullptr;
}

// The six output tensors (boxes and scores of three levels) all present.
bool complete_table(float *const *tensors) {
  if (tensors == nullptr) return false;
  for (int i = 0; i < 2 * kPpvpdLevels; ++i)
    if (tensors[i] == nullptr) return false;
  return true;
}

// The host reads as able to run a frame: its table and the three per-frame
// slots are still there. They are read again at every frame, and a host may
// have cleared one since set-up; a cleared one fails the frame instead of
// jumping to address 0.
bool can_run_frame() {
  const nn_lib_ops *t = s_nn_top->ops;
  return t != nullptr && t->nn_get_image != nullptr && t->nn_resize_image != nullptr &&
         t->nn_forward != nullptr;
}

// Closes the model set up last, if any, and releases the post-processor (a
// host that wrote a handle of 0 leaves one without a model; a host that has
// cleared its close slot since set-up cannot be asked to close it).
// The host is not looked at when nothing is set up: a host may be gone once
// its set-up has been released.
void release_setup() {
  if (s_nn_handle != 0) {
    const nn_lib_ops *t = s_nn_top->ops;
    if (t != nullptr && t->nn_close != nullptr) t->nn_close(s_nn_top, s_nn_handle);
  }
  s_nn_handle = 0;
  release_ppvpd(s_ppostproccess);
  s_ppostproccess = nullptr;
}

}  // namespace

extern "C" int DB_PPVPD_init(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4,
                             nn_word w5, int width, int height) {
  if (lib == nullptr) {
    NN_ERR_LINE(kErrNoLib, "nn_lib not inited");
    return -1;
  }
  if (!has_detector_ops(lib)) {
    NN_ERR_LINE(kErrOpen, "nn_open failed");
    return -1;
  }
  // A set-up still open is closed through the host it was opened with, and
  // its post-processor released, instead of leaking both.
  release_setup();
  s_nn_top = lib;

  // From here on every failure forgets the handle, so that later calls report
  // "not inited" instead of reaching the host with a handle of a failed set-up.
  if (ops().nn_open(lib, w1, w2, w3, w4, w5, kHostMode, &s_nn_handle) < 0) {
    s_nn_handle = 0;
    NN_ERR_LINE(kErrOpen, "nn_open failed");
    return -1;
  }

  s_ppostproccess = get_ppvpd(width, height);
  if (s_ppostproccess == nullptr) {
    NN_ERR_LINE(kErrCreate, "postproccess creat failed");
    ops().nn_close(lib, s_nn_handle);
    s_nn_handle = 0;
    return -1;
  }

  // No frame is processed without a candidate table.
  if (s_ppostproccess->init() != 0) {
    NN_ERR_LINE(kErrTable, "postproccess init failed");
    ops().nn_close(lib, s_nn_handle);
    s_nn_handle = 0;
    release_ppvpd(s_ppostproccess);  // a post-processor without a table serves nothing
    s_ppostproccess = nullptr;
    return -1;
  }
  return 0;
}

extern "C" int DB_PPVPD_process(nn_word image, const int32_t *frame_info, int max_count,
                                _PPVD_RESULT *out) {
  if (s_nn_handle == 0) {
    NN_ERR_LINE(kErrProcessNotInited, "not inited");
    return -1;
  }
  if (max_count > 0 && (frame_info == nullptr || out == nullptr)) {
    NN_ERR_LINE(kErrProcessArgument, "invalid argument");
    return -1;
  }

  if (!can_run_frame()) {
    NN_ERR_LINE(kErrForward, "nn_forward failed");
    return -1;
  }

  nn_image_desc desc = {{0, 0, 0, 0}};
  ops().nn_get_image(s_nn_top, image, &desc);
  // A descriptor the host left zero is resized too.
  if (desc.word[2] != kNetWidth || desc.word[3] != kNetHeight)
    ops().nn_resize_image(s_nn_top, s_nn_handle, kHostMode, desc, kNetInputRect);

  float **tensors = ops().nn_forward(s_nn_top, s_nn_handle, image);
  if (!complete_table(tensors)) {
    // Nothing is written; the previous frame's boxes stay as they were.
    NN_ERR_LINE(kErrForward, "nn_forward failed");
    return -1;
  }

  // The post-processing always runs in full; max_count limits only the
  // conversion. A negative count converts nothing: -1 means failure only.
  const int found = s_ppostproccess->PostProc(tensors);
  int n = found < max_count ? found : max_count;
  if (n < 0) n = 0;

  // Scaled to the caller's image, not to the frame size the host reported;
  // frame_info is read only when a record is written.
  for (int i = 0; i < n; ++i)
    s_ppostproccess->get_ppvd_result(i, frame_info[2], frame_info[3], &out[i]);
  return n;
}

extern "C" int DB_PPVPD_uninit(void) {
  if (s_nn_handle == 0) {
    NN_ERR_LINE(kErrUninitNotInited, "not inited");
    return -1;
  }
  release_setup();
  return 0;
}
