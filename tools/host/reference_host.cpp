// SPDX-License-Identifier: BSD-3-Clause
// The reference host's nn_lib object: operation table, the two forward paths
// of the suppressor, the detector's frame calls and the recorder.

#include "reference_host.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace nnhost {
namespace {

// Handles this host writes at set-up; any nonzero value would do.
constexpr int32_t kRawHandle = 0x5A11;
constexpr int32_t kDetectorHandle = 0x0DE7;

// The layout of the host's exchange records (ns_exchange.h). The fractional
// bits are not part of it: the host reads them from the descriptors.
struct ExpectedTensor {
  const char *name;
  int32_t dims[4];
};
// Indexed by descriptor position, so the library must pass input, h0 and c0 in this order.
constexpr ExpectedTensor kExpectedCfg[3] = {
    {"input", {kFrames, kBins, kChannels, 1}},
    {"h0", {1, kStateUnits, 1, kStateGroups}},
    {"c0", {1, kStateUnits, 1, kStateGroups}},
};
constexpr int32_t kElementBits = 16;  // word 4 of a descriptor: the 16-bit path's element width
constexpr int32_t kMaxFracBits = 30;

// Takes no arguments and so has no host on which to record an error; stopping the process is the
// only way to report the call.
[[noreturn]] void unused_slot() {
  std::fputs("reference host: a library called an operation slot that is never used\n", stderr);
  std::abort();
}

}  // namespace

// C entry points of the table; each finds its host from the nn_lib pointer.
struct HostOps {
  static int nn_open(nn_lib *lib, nn_word, nn_word, nn_word, nn_word, nn_word, int32_t,
                     int32_t *handle) {
    return ReferenceHost::from(lib)->open(handle);
  }
  static int nn_get_image(nn_lib *lib, nn_word image, nn_image_desc *desc) {
    return ReferenceHost::from(lib)->get_image(image, desc);
  }
  static int nn_resize_image(nn_lib *lib, int32_t handle, int32_t, nn_image_desc src,
                             nn_image_desc dst) {
    ReferenceHost::from(lib)->resize_image(handle, src, dst);
    return 0;
  }
  static float **nn_forward(nn_lib *lib, int32_t handle, nn_word image) {
    return ReferenceHost::from(lib)->forward(handle, image);
  }
  static int nn_close(nn_lib *lib, int32_t handle) {
    ReferenceHost *host = ReferenceHost::from(lib);
    // fail() stores the message and returns false; the comma operator drops that and yields the
    // code for the C caller. The same form is used throughout this file, with nullptr where a
    // pointer is returned.
    if (handle != host->detector_handle_) return host->fail("nn_close: unknown handle"), -1;
    host->detector_handle_ = 0;
    return 0;
  }
  static int nn_raw_init(nn_lib *lib, nn_word, int32_t count, const nn_tensor_cfg *cfg,
                         int32_t *handle) {
    return ReferenceHost::from(lib)->raw_init(count, cfg, handle);
  }
  static int nn_raw_load(nn_lib *lib, int32_t handle, nn_word, nn_word, nn_word, nn_word,
                         int32_t) {
    ReferenceHost *host = ReferenceHost::from(lib);
    // Zero is tested separately because raw_handle_ is itself 0 after nn_raw_close, and a plain
    // comparison would then accept it.
    if (handle == 0 || handle != host->raw_handle_) return host->fail("nn_raw_load: unknown handle"), 1;
    return 0;
  }
  static const nn_raw_outputs *nn_raw_forward(nn_lib *lib, int32_t handle,
                                              const nn_tensor_buf *bufs) {
    return ReferenceHost::from(lib)->raw_forward(handle, bufs);
  }
  static int nn_raw_close(nn_lib *lib, int32_t handle) {
    ReferenceHost *host = ReferenceHost::from(lib);
    if (handle != host->raw_handle_) return host->fail("nn_raw_close: unknown handle"), -1;
    host->raw_handle_ = 0;
    return 0;
  }

  // Filled by position: the entries must follow the member order of nn_lib_ops.
  static constexpr nn_lib_ops kTable = {
      unused_slot, unused_slot, nn_open,    unused_slot,     unused_slot,
      nn_get_image, nn_resize_image, nn_forward, nn_close, nn_raw_init,
      nn_raw_load,  nn_raw_forward,  nn_raw_close,
  };
};

// face_ stores this object's address next to the nn_lib that libraries receive, which is how
// from() gets back here. The host must therefore stay at the same address while a library holds
// that pointer. The request and answer buffers are allocated once and reused for each block.
ReferenceHost::ReferenceHost()
    : face_{{&HostOps::kTable}, this},
      request_(std::make_unique<NsRequest>()),
      answer_(std::make_unique<NsAnswer>()) {}

ReferenceHost::~ReferenceHost() = default;

// Only valid for the nn_lib inside a ReferenceHost's own face_; any other pointer would be read as
// a Face it is not.
ReferenceHost *ReferenceHost::from(nn_lib *lib) {
  // lib is the first member of a Face, a standard-layout record.
  return reinterpret_cast<Face *>(lib)->self;
}

void ReferenceHost::set_ns_backend(std::unique_ptr<NsBackend> backend) { ns_ = std::move(backend); }

void ReferenceHost::set_detector_backend(std::unique_ptr<DetectorBackend> backend) {
  detector_ = std::move(backend);
}

bool ReferenceHost::record_to(const std::string &dir, const RecordInfo &info, std::string &error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that already exists is no error to create_directories; the second test makes sure the
  // path really is a folder.
  if (ec || !std::filesystem::is_directory(dir)) {
    error = dir + ": cannot create the record folder: " + (ec ? ec.message() : "not a folder");
    return false;
  }
  recorder_ = std::make_unique<Recorder>(dir, info);
  return true;
}

bool ReferenceHost::finish_recording(std::string &error) {
  if (!recorder_) return true;
  const bool ok = recorder_->finish(error);
  // Dropped even when finishing failed, so later calls are not recorded and a second
  // finish_recording() returns true.
  recorder_.reset();
  return ok;
}

// Keeps only the latest reason. The constant false lets callers with a bool result return it
// directly.
bool ReferenceHost::fail(const std::string &why) {
  error_ = why;
  return false;
}

// --- suppressor -------------------------------------------------------------

int ReferenceHost::raw_init(int32_t count, const nn_tensor_cfg *cfg, int32_t *handle) {
  if (count != 3 || cfg == nullptr) return fail("nn_raw_init: expected 3 tensor descriptors"), 1;
  for (int t = 0; t < 3; ++t) {
    const ExpectedTensor &e = kExpectedCfg[t];
    const bool same_dims = std::memcmp(cfg[t].dims, e.dims, sizeof e.dims) == 0;
    // The compare is bounded by the size of the name field, so a name that fills it without a
    // terminator is not read past its end.
    if (std::strncmp(cfg[t].name, e.name, sizeof cfg[t].name) != 0 || !same_dims || cfg[t].word4 != kElementBits ||
        cfg[t].frac_bits < 0 || cfg[t].frac_bits > kMaxFracBits) {
      return fail(std::string("nn_raw_init: descriptor ") + std::to_string(t) +
                  " does not describe tensor \"" + e.name + "\" of this model"),
             1;
    }
    // Kept for raw_forward, which scales the 16-bit values with it: with 14 fractional bits, 8192
    // becomes 8192 / 2^14 = 0.5.
    frac_bits_[t] = cfg[t].frac_bits;
  }
  std::string why;
  // The handle is given out only after the back end accepts the descriptors. Without a back end
  // set-up still succeeds, and raw_forward refuses the call instead.
  if (ns_ && !ns_->set_up(cfg, count, why)) return fail(why), 1;
  raw_handle_ = kRawHandle;
  *handle = raw_handle_;
  return 0;
}

const nn_raw_outputs *ReferenceHost::raw_forward(int32_t handle, const nn_tensor_buf *bufs) {
  if (handle == 0 || handle != raw_handle_) return fail("nn_raw_forward: unknown handle"), nullptr;
  if (!ns_) return fail("nn_raw_forward: no suppressor back end chosen"), nullptr;

  // The input's size tells the paths apart: Q14 int16 or float.
  NsRequest &rq = *request_;
  // All three sizes must fit the same path before any buffer is read; a mix of the two ends in the
  // error branch below.
  if (bufs[0].size == kInputBytesQ && bufs[1].size == kStateBytesQ && bufs[2].size == kStateBytesQ) {
    rq.float_path = false;
    const auto *in = static_cast<const int16_t *>(bufs[0].data);
    const auto *h = static_cast<const int16_t *>(bufs[1].data);
    const auto *c = static_cast<const int16_t *>(bufs[2].data);
    // q / 2^bits exactly: a power of two scales without rounding.
    for (int i = 0; i < kFeatureValues; ++i) rq.features[i] = std::ldexp(float(in[i]), -frac_bits_[0]);
    for (int i = 0; i < kStateValues; ++i) {
      rq.h[i] = std::ldexp(float(h[i]), -frac_bits_[1]);
      rq.c[i] = std::ldexp(float(c[i]), -frac_bits_[2]);
    }
  } else if (bufs[0].size == kInputBytesFloat && bufs[1].size == kStateBytesFloat &&
             bufs[2].size == kStateBytesFloat) {
    rq.float_path = true;
    std::memcpy(rq.features, bufs[0].data, kInputBytesFloat);
    std::memcpy(rq.h, bufs[1].data, kStateBytesFloat);
    std::memcpy(rq.c, bufs[2].data, kStateBytesFloat);
  } else {
    return fail("nn_raw_forward: unexpected buffer sizes " + std::to_string(bufs[0].size) + ", " +
                std::to_string(bufs[1].size) + ", " + std::to_string(bufs[2].size) + " bytes"),
           nullptr;
  }
  rq.block = ns_blocks_;
  // These point into the library's own buffers, while request_ outlives the call, so the back end
  // and the recorder must use them before this function returns. The recorder stores them as
  // handed over, not the scaled copies.
  rq.raw_input = bufs[0].data;
  rq.raw_h = bufs[1].data;
  rq.raw_c = bufs[2].data;

  NsAnswer &an = *answer_;
  std::string why;
  if (!ns_->answer(rq, an, why)) return fail(why), nullptr;
  // Recorded before the outputs are filled: if the recording fails, the library gets null and the
  // block is not counted.
  if (recorder_ && !recorder_->ns_block(rq, an, why)) return fail("record: " + why), nullptr;

  // The record's order differs between the paths.
  float *mask = outputs_[rq.float_path ? 0 : 2];
  // On the float path the record is mask, h, c; on the 16-bit path it is h, c, mask. Since the
  // mask moves between slots 0 and 2, each row of outputs_ must have room for whichever tensor
  // lands in it.
  float *h = outputs_[rq.float_path ? 1 : 0];
  float *c = outputs_[rq.float_path ? 2 : 1];
  std::memcpy(mask, an.mask_logits, sizeof an.mask_logits);
  std::memcpy(h, an.h, sizeof an.h);
  std::memcpy(c, an.c, sizeof an.c);
  // The library receives pointers into this host, not copies, and the next block overwrites what
  // they point to.
  for (int i = 0; i < 3; ++i) raw_outputs_.out[i] = outputs_[i];
  // Counts answered blocks only, so after a failure the next request carries the same block
  // number.
  ++ns_blocks_;
  return &raw_outputs_;
}

// --- detector ---------------------------------------------------------------

void resize_words(const DetectorRequest &rq, int32_t (&words)[kResizeWords]) {
  // The first half of the words is the source descriptor and the second half the target. Zeros are
  // written when there was no resize, because the request may still carry the rectangles of an
  // earlier frame.
  constexpr int kDescWords = kResizeWords / 2;
  for (int w = 0; w < kDescWords; ++w) {
    words[w] = rq.resize ? rq.resize_from.word[w] : 0;
    words[kDescWords + w] = rq.resize ? rq.resize_to.word[w] : 0;
  }
}

int ReferenceHost::open(int32_t *handle) {
  detector_handle_ = kDetectorHandle;
  *handle = detector_handle_;
  return 0;
}

int ReferenceHost::get_image(nn_word image, nn_image_desc *desc) {
  // image is the address of a Frame carried as an integer, so 0 is the null pointer and must be
  // caught before the cast is used.
  if (image == 0) return fail("nn_get_image: no frame"), -1;
  const Frame *frame = reinterpret_cast<const Frame *>(image);
  // Only the width and height words are set; the others stay as the caller left them.
  desc->word[2] = frame->width;
  desc->word[3] = frame->height;
  return 0;
}

void ReferenceHost::resize_image(int32_t handle, const nn_image_desc &src, const nn_image_desc &dst) {
  if (handle != detector_handle_) fail("nn_resize_image: unknown handle");
  // The back end scales the frame when it runs it (a replay has no picture
  // to scale); the rectangles are kept for it and for the recording.
  resize_pending_ = true;
  // A second resize before the next forward replaces the first.
  resize_src_ = src;
  resize_dst_ = dst;
}

float **ReferenceHost::forward(int32_t handle, nn_word image) {
  const bool resized = resize_pending_;
  // Cleared before any check, so a resize belongs to the very next forward even if that one fails,
  // and can't carry over to a later frame.
  resize_pending_ = false;
  if (handle == 0 || handle != detector_handle_) return fail("nn_forward: unknown handle"), nullptr;
  if (!detector_) return fail("nn_forward: no detector back end chosen"), nullptr;
  DetectorRequest rq;
  rq.frame = detector_frames_;
  rq.image = reinterpret_cast<const Frame *>(image);
  rq.resize = resized;
  // Copied whether or not a resize is pending; they mean something only when rq.resize is true.
  rq.resize_from = resize_src_;
  rq.resize_to = resize_dst_;
  std::string why;
  if (!detector_->tensors(rq, table_, why)) return fail(why), nullptr;
  if (recorder_) {
    int32_t rects[kResizeWords];
    resize_words(rq, rects);
    // A request without an image is recorded with size 0 x 0.
    const int32_t width = rq.image != nullptr ? rq.image->width : 0, height = rq.image != nullptr ? rq.image->height : 0;
    if (!recorder_->detector_frame(table_, rects, width, height, why)) return fail("record: " + why), nullptr;
  }
  // Advances only after the back end and the recorder succeed, which keeps frame numbers in step
  // with the recorded frames if recording began with the first one.
  ++detector_frames_;
  return table_;
}

}  // namespace nnhost
