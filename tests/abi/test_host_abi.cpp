// SPDX-License-Identifier: BSD-3-Clause
// Layout of the records exchanged with the host, and on the 32-bit ARM target
// the way the two descriptors of nn_resize_image travel.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "nn_lib.h"

TEST(HostAbi, RecordsKeepTheirFieldOrder) {
  EXPECT_EQ(offsetof(nn_tensor_buf, reserved0), 0u);
  EXPECT_EQ(offsetof(nn_tensor_buf, data), sizeof(void *) == 4 ? 4u : 8u);
  EXPECT_EQ(offsetof(nn_tensor_buf, size), sizeof(void *) == 4 ? 8u : 16u);
  EXPECT_EQ(offsetof(nn_lib_ops, nn_raw_close), 12 * sizeof(void *));
  EXPECT_EQ(sizeof(nn_lib_ops), 13 * sizeof(void *));
  EXPECT_EQ(offsetof(nn_tensor_cfg, frac_bits), 280u);
}

#if defined(__arm__)
namespace {
int32_t seen[10];
// The host side as a C host may write it: ten separate words after lib.
// noipa: the call must go through the real calling convention, not be inlined.
extern "C" __attribute__((noipa)) int ten_words(nn_lib *, int32_t handle, int32_t mode, int32_t s0, int32_t s1,
                         int32_t s2, int32_t s3, int32_t d0, int32_t d1, int32_t d2,
                         int32_t d3) {
  const int32_t v[10] = {handle, mode, s0, s1, s2, s3, d0, d1, d2, d3};
  for (int i = 0; i < 10; ++i) seen[i] = v[i];
  return 0;
}
}  // namespace

TEST(HostAbi, ResizeDescriptorsTravelAsEightWords) {
  static_assert(sizeof(void *) == 4, "32-bit target");
  auto call = reinterpret_cast<decltype(nn_lib_ops::nn_resize_image)>(
      reinterpret_cast<void (*)()>(&ten_words));
  nn_image_desc src{{11, 12, 1920, 1080}};
  nn_image_desc dst{{0, 0, 416, 544}};
  call(nullptr, 77, 1, src, dst);
  const int32_t want[10] = {77, 1, 11, 12, 1920, 1080, 0, 0, 416, 544};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], want[i]) << "word " << i;
}
#endif
