// SPDX-License-Identifier: BSD-3-Clause
// ppvpd_encode holds one frame's tensors, whatever the count of frames: what
// the encoder allocates is counted by replacing operator new in this test
// program alone (so the figure is the code's own, on any machine, and not
// the resident size of whatever libraries the system maps).

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "box_file.h"
#include "npy.h"

namespace {

std::atomic<size_t> g_live{0}, g_peak{0};
constexpr size_t kHeader = alignof(std::max_align_t);  // room for the size, keeping the alignment

void *counted(size_t n) {
  void *block = std::malloc(n + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<size_t *>(block) = n;
  const size_t live = g_live.fetch_add(n) + n;
  size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char *>(block) + kHeader;
}

void release(void *p) {
  if (p == nullptr) return;
  char *block = static_cast<char *>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<size_t *>(block));
  std::free(block);
}

}  // namespace

void *operator new(size_t n) { return counted(n); }
void *operator new[](size_t n) { return counted(n); }
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, size_t) noexcept { release(p); }
void operator delete[](void *p, size_t) noexcept { release(p); }

namespace {

// The most the encoder allocated at once (above what was live before) to
// read a box file of frames empty frames and write its tensor folder.
size_t encoder_peak(const std::string &dir, size_t frames) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream json(dir + "/boxes.json");
    json << R"({"width": 1920, "height": 1080, "frames": [)";
    for (size_t f = 0; f < frames; ++f) json << (f > 0 ? ", " : "") << R"({"boxes": []})";
    json << "]}";
  }
  const size_t before = g_live.load();
  g_peak.store(before);
  nntool::BoxFile boxes;
  std::string error;
  EXPECT_TRUE(nntool::read_box_file(dir + "/boxes.json", "test", boxes, error)) << error;
  EXPECT_TRUE(nntool::write_tensor_folder(dir + "/tensors", false, "test", boxes, error)) << error;
  const size_t peak = g_peak.load() - before;
  nnhost::NpyStreamReader written;
  EXPECT_TRUE(written.open(dir + "/tensors/frame_boxes0.npy", error)) << error;
  EXPECT_EQ(written.count(), frames);
  std::filesystem::remove_all(dir);
  return peak;
}

TEST(PpvpdEncodeMemory, WritingHoldsOneFrameWhateverTheCount) {
  const std::string dir = std::string(TOOLS_TEST_WORK_DIR) + "/encode_memory";
  const size_t frame = size_t(nntool::folder_bytes_per_frame());  // one frame's tensors, 0.97 MB
  const size_t few = encoder_peak(dir, 4), many = encoder_peak(dir, 64);
  RecordProperty("peak_bytes_4_frames", std::to_string(few));
  RecordProperty("peak_bytes_64_frames", std::to_string(many));
  // Sixty more frames cost less than one more frame's tensors (a box file's
  // parsed frames are a few hundred bytes each), and all of it stays below
  // two frames' tensors: the one being written and little else.
  EXPECT_LT(many, few + frame / 4) << "4 frames: " << few << " bytes, 64 frames: " << many << " bytes";
  EXPECT_LT(many, 2 * frame) << many;
  EXPECT_GT(many, frame / 2) << "the count missed the frame's tensors";
}

}  // namespace
