/* SPDX-License-Identifier: BSD-3-Clause */
// Reference host: plays the device application's inference runtime on a PC.
//
// The libraries receive lib() as their nn_lib object and reach the host only
// through its operation table. It answers through a back end:
//   suppressor  - transparent, spectral, replay of recorded answers, or an
//                 ONNX model (onnx_host.h, where built with OpenCV);
//   detector    - replay of the six output tensors from .npy files, or an
//                 ONNX model run on the frame's picture.
// Optionally it records what the libraries hand over (network input, state,
// frame descriptors) together with the answers, block by block or frame by
// frame (recorder.h), so that a recording can be replayed and compared bit
// for bit.
#ifndef NN_TOOLS_REFERENCE_HOST_H
#define NN_TOOLS_REFERENCE_HOST_H

#include <cstdint>
#include <memory>
#include <string>

#include "nn_lib.h"
#include "ns_exchange.h"
#include "recorder.h"

namespace nnhost {

// Network input of the detector model.
constexpr int kNetWidth = 416;
constexpr int kNetHeight = 544;
constexpr int kLevels = 3;
constexpr int kStrides[kLevels] = {8, 16, 32};
constexpr int kRegBins = 12;
constexpr int kBoxPlanes = 4 * kRegBins;  // left, top, right, bottom x 12 bins
constexpr int kClassPlanes = 4;           // class ids 1, 2, 3, 6
constexpr int kDetectorTensors = 2 * kLevels;

constexpr int grid_columns(int level) { return kNetWidth / kStrides[level]; }
constexpr int grid_rows(int level) { return kNetHeight / kStrides[level]; }
constexpr int grid_cells(int level) { return grid_columns(level) * grid_rows(level); }
// Floats of tensor entry e of the table (2l = boxes, 2l + 1 = scores).
constexpr int tensor_floats(int entry) {
  return (entry % 2 == 0 ? kBoxPlanes : kClassPlanes) * grid_cells(entry / 2);
}

// The frame a caller hands to DB_PPVPD_process as its `image` word: the
// address of one of these. The host reports its size through nn_get_image.
struct Frame {
  int32_t width = kNetWidth;
  int32_t height = kNetHeight;
  // The picture, 8-bit RGB, rows top to bottom, width * height * 3 bytes; or
  // null where the back end needs none (replay).
  const uint8_t *rgb = nullptr;
};

// One detector forward call as a back end sees it.
struct DetectorRequest {
  unsigned frame = 0;            // 0-based count of forward calls
  const Frame *image = nullptr;  // the frame handed to nn_forward
  // Whether the library asked for the frame resized (nn_resize_image) since
  // the last forward call, from which rectangle and to which (words 2, 3:
  // width, height).
  bool resize = false;
  nn_image_desc resize_from{};
  nn_image_desc resize_to{};
};

// The request's resize as a recording holds it: the source descriptor's
// four words, then the target's; all zero when the library asked for none.
constexpr int kResizeWords = 8;
void resize_words(const DetectorRequest &request, int32_t (&words)[kResizeWords]);

// Answers the detector's forward calls.
class DetectorBackend {
 public:
  virtual ~DetectorBackend() = default;
  // Fills table with the six tensor pointers of the request's frame; they
  // stay valid until the next call.
  virtual bool tensors(const DetectorRequest &request, float *table[kDetectorTensors], std::string &error) = 0;
  // One line on how the run went, or empty (a replay with the recorded
  // resize requests reports its comparison).
  virtual std::string report() const { return {}; }
  // Replay only: whether what the library asked for differed from the
  // recording, and where first.
  virtual bool mismatched() const { return false; }
  virtual std::string first_difference() const { return {}; }
};

// Reads the six tensors of each frame from dir: the streams
// frame_{boxes,scores}{0,1,2}.npy with a leading frame axis, or else the
// older one file per frame and tensor, frame_NNNNNN_{boxes,scores}{0,1,2}.npy.
// Where dir holds frame_resize.npy (a recording of a run), every frame's
// resize request is compared with the recorded one.
std::unique_ptr<DetectorBackend> make_detector_replay(const std::string &dir);
// "onnx:MODEL.onnx" where the host is built with OpenCV; null and error set
// otherwise.
std::unique_ptr<DetectorBackend> make_detector_backend(const std::string &spec, std::string &error);
// How many frames dir holds (0 when none); error says why a stream is unreadable.
unsigned count_detector_frames(const std::string &dir, std::string &error);
// Path of one detector tensor file of the older layout (entry 0..5 of the table).
std::string detector_file(const std::string &dir, unsigned frame, int entry);

class ReferenceHost {
 public:
  ReferenceHost();
  ~ReferenceHost();
  ReferenceHost(const ReferenceHost &) = delete;
  ReferenceHost &operator=(const ReferenceHost &) = delete;

  nn_lib *lib() { return &face_.lib; }

  void set_ns_backend(std::unique_ptr<NsBackend> backend);
  void set_detector_backend(std::unique_ptr<DetectorBackend> backend);
  // Records every exchange into dir (created if missing) from now on.
  bool record_to(const std::string &dir, const RecordInfo &info, std::string &error);
  // Writes the final counts and meta.json (what a run that dies leaves
  // behind is readable too, only without the final meta.json).
  bool finish_recording(std::string &error);

  // Why the last host operation failed (empty if none did).
  const std::string &error() const { return error_; }
  unsigned ns_blocks() const { return ns_blocks_; }
  unsigned detector_frames() const { return detector_frames_; }
  NsBackend *ns_backend() { return ns_.get(); }
  DetectorBackend *detector_backend() { return detector_.get(); }

 private:
  friend struct HostOps;
  // What the libraries see: the nn_lib word first, then the way back to us.
  struct Face {
    nn_lib lib;
    ReferenceHost *self;
  };
  static ReferenceHost *from(nn_lib *lib);

  int raw_init(int32_t count, const nn_tensor_cfg *cfg, int32_t *handle);
  const nn_raw_outputs *raw_forward(int32_t handle, const nn_tensor_buf *bufs);
  int open(int32_t *handle);
  int get_image(nn_word image, nn_image_desc *desc);
  void resize_image(int32_t handle, const nn_image_desc &src, const nn_image_desc &dst);
  float **forward(int32_t handle, nn_word image);
  bool fail(const std::string &why);

  Face face_;
  std::string error_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<NsBackend> ns_;
  std::unique_ptr<DetectorBackend> detector_;
  int32_t raw_handle_ = 0;
  int32_t frac_bits_[3] = {};  // of the library's descriptors, for the 16-bit path
  int32_t detector_handle_ = 0;
  unsigned ns_blocks_ = 0;
  unsigned detector_frames_ = 0;
  bool resize_pending_ = false;
  nn_image_desc resize_src_{}, resize_dst_{};
  // Host-owned answers; the library reads them before its next host call.
  std::unique_ptr<NsRequest> request_;
  std::unique_ptr<NsAnswer> answer_;
  float outputs_[3][kFeatureValues] = {};
  nn_raw_outputs raw_outputs_{};
  float *table_[kDetectorTensors] = {};
};

}  // namespace nnhost

#endif  // NN_TOOLS_REFERENCE_HOST_H
