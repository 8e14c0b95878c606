/* SPDX-License-Identifier: BSD-3-Clause */
// Picture sizes as the detector tools take them: from the command line
// ("WxH"), from JSON and from a tensor folder. A side is a whole number from
// 1 to 2^31 - 1, the range of the library's int32 size words; anything else
// is refused as it stands, never cut down to fit.
#ifndef NN_TOOLS_FRAME_SIZES_H
#define NN_TOOLS_FRAME_SIZES_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reference_host.h"

namespace nntool {

constexpr int64_t kMaxSide = INT32_MAX;

struct FrameSize {
  int32_t width = nnhost::kNetWidth;
  int32_t height = nnhost::kNetHeight;
  bool operator==(const FrameSize &o) const { return width == o.width && height == o.height; }
  bool operator!=(const FrameSize &o) const { return !(*this == o); }
};

// "1920 x 1080".
std::string size_text(FrameSize size);

// "WxH" (or "WXH"), digits only.
bool parse_size(const std::string &text, FrameSize &size);

// A JSON value that is a whole number from 1 to kMaxSide.
bool side_from_json(const nlohmann::json &value, int32_t &side);

// The sizes stored with the tensors in dir, one per frame: from
// frame_size.npy (what recordings and ppvpd_encode write), else the one
// size of meta.json's "image" (older folders) for every frame. Empty when
// the folder holds neither; false with error when either is unreadable.
bool stored_sizes(const std::string &dir, size_t frames, std::vector<FrameSize> &sizes, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_FRAME_SIZES_H
