// SPDX-License-Identifier: BSD-3-Clause
#include "fake_host.h"

#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

namespace fake {

// Implements the host side of the nn_lib function table that FakeHost hands out. Functions that
// receive an nn_lib pointer recover their FakeHost from it, append a Call to that host's record,
// and then give back the result the test scripted. Slots 0, 1, 3 and 4 get no such pointer, so
// they go through the shared current pointer, which the FakeHost constructor and destructor
// maintain, and they also fail the running test.
struct Trampolines {
  // The returned reference points into the calls vector, so it holds only until the next call is
  // recorded. Callers finish filling it before they run a scripted callback.
  static Call &record(nn_lib *lib, Slot slot) {
    FakeHost *h = FakeHost::self(lib);
    h->calls.push_back(Call{});
    Call &c = h->calls.back();
    c.slot = slot;
    c.lib = lib;
    return c;
  }
  static uint64_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

  // Unused slots: the libraries never call them. There is no nn_lib argument
  // to find the host by, so they record into the most recently built host.
  static FakeHost *current;
  // With no live current host nothing is recorded, but the test still fails.
  static void unused(Slot s) {
    if (current != nullptr) current->calls.push_back(Call{s});
    ADD_FAILURE() << "unused host slot " << s << " was called";
  }
  static void slot0() { unused(kSlot0); }
  static void slot1() { unused(kSlot1); }
  static void slot3() { unused(kSlot3); }
  static void slot4() { unused(kSlot4); }

  static int open(nn_lib *lib, nn_word w1, nn_word w2, nn_word w3, nn_word w4, nn_word w5,
                  int32_t mode, int32_t *handle) {
    Call &c = record(lib, kOpen);
    // Going through int64_t sign-extends, so a mode of -1 is recorded as 0xffffffffffffffff, not
    // 0x00000000ffffffff.
    c.words = {w1, w2, w3, w4, w5, static_cast<uint64_t>(static_cast<int64_t>(mode)),
               addr(handle)};
    FakeHost *h = FakeHost::self(lib);
    // The handle write and the result are scripted separately, so a test can pair a failing result
    // with a written handle, or success with an untouched one.
    if (h->open_writes_handle) *handle = h->open_handle;
    return h->open_result;
  }
  static int get_image(nn_lib *lib, nn_word image, nn_image_desc *desc) {
    Call &c = record(lib, kGetImage);
    c.words = {image, addr(desc)};
    // Saved before the scripted descriptor may overwrite *desc, so the record keeps what the
    // caller passed in.
    c.src = *desc;
    FakeHost *h = FakeHost::self(lib);
    if (h->get_image_writes) *desc = h->image_desc;
    return 0;
  }
  static int resize_image(nn_lib *lib, int32_t handle, int32_t mode, nn_image_desc src,
                          nn_image_desc dst) {
    Call &c = record(lib, kResizeImage);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle)),
               static_cast<uint64_t>(static_cast<int64_t>(mode))};
    c.src = src;
    c.dst = dst;
    return 0;
  }
  static float **forward(nn_lib *lib, int32_t handle, nn_word image) {
    Call &c = record(lib, kForward);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle)), image};
    FakeHost *h = FakeHost::self(lib);
    return h->forward ? h->forward(handle, image) : h->forward_table;
  }
  static int close(nn_lib *lib, int32_t handle) {
    Call &c = record(lib, kClose);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle))};
    return 0;
  }
  static int raw_init(nn_lib *lib, nn_word w1, int32_t count, const nn_tensor_cfg *cfg,
                      int32_t *handle) {
    Call &c = record(lib, kRawInit);
    c.words = {w1, static_cast<uint64_t>(static_cast<int64_t>(count)), addr(cfg), addr(handle)};
    // Copied now because the caller's table need not outlive the call. A null table or a count of
    // zero or less leaves cfg empty.
    if (cfg != nullptr && count > 0) c.cfg.assign(cfg, cfg + count);
    FakeHost *h = FakeHost::self(lib);
    if (h->raw_init_writes_handle) *handle = h->raw_init_handle;
    return h->raw_init_result;
  }
  static int raw_load(nn_lib *lib, int32_t handle, nn_word w2, nn_word w3, nn_word w4,
                      nn_word w5, int32_t mode) {
    Call &c = record(lib, kRawLoad);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle)), w2, w3, w4, w5,
               static_cast<uint64_t>(static_cast<int64_t>(mode))};
    return FakeHost::self(lib)->raw_load_result;
  }
  static const nn_raw_outputs *raw_forward(nn_lib *lib, int32_t handle,
                                           const nn_tensor_buf *bufs) {
    Call &c = record(lib, kRawForward);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle)), addr(bufs)};
    FakeHost *h = FakeHost::self(lib);
    // The list carries no length: exactly three entries are read. An entry with null data keeps
    // its recorded size but gets no bytes.
    if (h->copy_tensors && bufs != nullptr) {
      for (int i = 0; i < 3; ++i) {
        TensorCopy t;
        t.entry = bufs[i];
        const auto *p = static_cast<const uint8_t *>(bufs[i].data);
        if (p != nullptr) t.bytes.assign(p, p + bufs[i].size);
        c.tensors.push_back(std::move(t));
      }
    }
    // The callback runs after the copy, so it cannot alter the recorded inputs.
    return h->raw_forward ? h->raw_forward(handle, bufs) : h->raw_outputs;
  }
  static int raw_close(nn_lib *lib, int32_t handle) {
    Call &c = record(lib, kRawClose);
    c.words = {static_cast<uint64_t>(static_cast<int64_t>(handle))};
    return 0;
  }

  static const nn_lib_ops ops;
};

FakeHost *Trampolines::current = nullptr;

// Order is the contract: each position must equal its Slot value, so raw_init sits at index 9,
// which is kRawInit.
const nn_lib_ops Trampolines::ops = {
    &Trampolines::slot0,        &Trampolines::slot1,       &Trampolines::open,
    &Trampolines::slot3,        &Trampolines::slot4,       &Trampolines::get_image,
    &Trampolines::resize_image, &Trampolines::forward,     &Trampolines::close,
    &Trampolines::raw_init,     &Trampolines::raw_load,    &Trampolines::raw_forward,
    &Trampolines::raw_close,
};

FakeHost::FakeHost() : object_{{&Trampolines::ops}, this} { Trampolines::current = this; }

// Destroying an older host leaves a newer one current; destroying the newest does not bring back
// the one before it.
FakeHost::~FakeHost() {
  if (Trampolines::current == this) Trampolines::current = nullptr;
}

// Valid only for a pointer obtained from FakeHost::lib(), since the cast relies on the owner field
// that follows the nn_lib word.
FakeHost *FakeHost::self(nn_lib *lib) {
  static_assert(offsetof(Object, lib) == 0, "the nn_lib word comes first");
  return reinterpret_cast<Object *>(lib)->owner;
}

int FakeHost::count(Slot slot) const {
  int n = 0;
  for (const Call &c : calls) n += (c.slot == slot);
  return n;
}

// Searches backwards for the newest match. Without one, the failure is non-fatal and the caller
// gets a shared empty Call, whose words vector has no elements.
const Call &FakeHost::last(Slot slot) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->slot == slot) return *it;
  ADD_FAILURE() << "host slot " << slot << " was never called";
  static const Call none{};
  return none;
}

}  // namespace fake
