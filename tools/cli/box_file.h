/* SPDX-License-Identifier: BSD-3-Clause */
// Box files, what ppvpd_encode reads, and the tensor folders it writes.
//
// A box file is one JSON document: {"width": W, "height": H, "boxes": [...]}
// for one frame, or {"width": W, "height": H, "frames": [{"boxes": [...]},
// ...]} (the form ppvpd_detect writes), where a frame may give its own
// "width" and "height"; a box is {"class_id": 1, "left": ..., "top": ...,
// "right": ..., "bottom": ..., "confidence": 90} in pixels of its frame,
// confidence in percent.
#ifndef NN_TOOLS_BOX_FILE_H
#define NN_TOOLS_BOX_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "box_encoder.h"
#include "frame_sizes.h"

namespace nntool {

struct BoxFrame {
  FrameSize size;
  std::vector<Box> boxes;
};

struct BoxFile {
  FrameSize size;  // the document's; each frame has its own
  std::vector<BoxFrame> frames;
  size_t box_count() const;
};

// Reads and checks path: a message naming the key and the type wanted for
// anything amiss, content after the document included. Warnings about
// confidences that will not be reported go to stderr, prefixed with tool.
bool read_box_file(const std::string &path, const char *tool, BoxFile &out, std::string &error);

// What one frame adds to a tensor folder: the six float32 tensors and its
// two size words.
uint64_t folder_bytes_per_frame();

// Writes the frames' tensors into dir, one frame at a time (memory holds
// one frame's tensors, whatever the count), with frame_size.npy and
// meta.json. Every box is checked before the folder is touched; dir is
// created, or must be empty, or (force) loses the frame files of an earlier
// run. A write that fails removes what it wrote.
bool write_tensor_folder(const std::string &dir, bool force, const char *tool, const BoxFile &boxes,
                         std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_BOX_FILE_H
