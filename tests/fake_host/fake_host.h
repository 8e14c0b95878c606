/* SPDX-License-Identifier: BSD-3-Clause */
// Recording fake host: an nn_lib whose every slot records the arguments it is
// given (copying the buffers it is handed, during the call) and returns
// scripted results. Slots 0, 1, 3 and 4 record a call too, so a test can
// assert they were never reached.
#ifndef FAKE_HOST_H
#define FAKE_HOST_H

#include <cstdint>
#include <functional>
#include <vector>

#include "nn_lib.h"

namespace fake {

enum Slot : int {
  kSlot0 = 0,
  kSlot1 = 1,
  kOpen = 2,
  kSlot3 = 3,
  kSlot4 = 4,
  kGetImage = 5,
  kResizeImage = 6,
  kForward = 7,
  kClose = 8,
  kRawInit = 9,
  kRawLoad = 10,
  kRawForward = 11,
  kRawClose = 12,
};

// One copied buffer of a raw forward call's list.
struct TensorCopy {
  nn_tensor_buf entry;             // the list entry as passed
  std::vector<uint8_t> bytes;      // entry.size bytes copied from entry.data
};

struct Call {
  Slot slot;
  nn_lib *lib = nullptr;
  // Scalar arguments after lib, in order, widened to 64 bits. Pointer
  // arguments are recorded as their address.
  std::vector<uint64_t> words;
  std::vector<nn_tensor_cfg> cfg;  // nn_raw_init: copy of the descriptor table
  std::vector<TensorCopy> tensors; // nn_raw_forward: copy of the 3-entry list and its buffers
  nn_image_desc src{}, dst{};      // nn_resize_image; nn_get_image: desc as handed in
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  nn_lib *lib() { return &object_.lib; }

  // --- scripted results ---------------------------------------------------
  int open_result = 0;
  int32_t open_handle = 0x0D37;      // written through the handle pointer
  bool open_writes_handle = true;
  nn_image_desc image_desc{{0, 0, 416, 544}};  // what nn_get_image writes
  bool get_image_writes = true;
  // nn_forward result; default returns forward_table.
  std::function<float **(int32_t handle, nn_word image)> forward;
  float **forward_table = nullptr;
  int raw_init_result = 0;
  int32_t raw_init_handle = 0x5EED;  // written through the handle pointer
  bool raw_init_writes_handle = true;
  int raw_load_result = 0;
  // nn_raw_forward result; default returns raw_outputs (null = failure).
  std::function<const nn_raw_outputs *(int32_t handle, const nn_tensor_buf *bufs)> raw_forward;
  const nn_raw_outputs *raw_outputs = nullptr;
  // Copy the buffers of each nn_raw_forward call (set false for long streams).
  bool copy_tensors = true;

  // --- record -------------------------------------------------------------
  std::vector<Call> calls;
  int count(Slot slot) const;
  const Call &last(Slot slot) const;  // fails the test if the slot was not called
  void clear() { calls.clear(); }

 private:
  friend struct Trampolines;
  // What the libraries see: the nn_lib word, then (as a host may) more of its own.
  struct Object {
    nn_lib lib;
    FakeHost *owner;
  };
  Object object_;
  static FakeHost *self(nn_lib *lib);
};

}  // namespace fake

#endif  // FAKE_HOST_H
