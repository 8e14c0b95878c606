// SPDX-License-Identifier: BSD-3-Clause
// End to end through the shared library: known boxes are encoded into the
// six output tensors a network would return, and the detector calls give them
// back scaled to the caller's image, with their classes and confidences, the
// overlapping lower-scored ones suppressed.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "DB_PPVPD.h"
#include "box_encoder.h"
#include "fake_host.h"

namespace {

using ppvpd_encoder::DetectorTensors;
using ppvpd_encoder::PixelBox;

struct Known {
  PixelBox box;
  double probability;
  bool survives;
};

// Edges a quarter pixel off the grid, so that no scaled edge lies near an
// integer and the truncation is decided by the box alone.
const Known kScene[] = {
    {{40.25f, 100.25f, 71.75f, 140.75f, 1, 0, 0}, 0.905, true},
    {{150.25f, 300.25f, 230.75f, 400.75f, 2, 0, 1}, 0.775, true},
    {{250.25f, 20.25f, 410.75f, 200.75f, 6, 0, 2}, 0.655, true},
    // Same class as the first, overlapping it almost entirely.
    {{41.25f, 101.25f, 72.75f, 141.75f, 1, 0, 1}, 0.6, false},
    {{300.25f, 450.25f, 330.75f, 500.75f, 3, 0, 0}, 0.555, true},
    // Another class half over the previous one: below the cross-class ratio.
    {{300.25f, 475.25f, 330.75f, 525.75f, 6, 0, 1}, 0.525, true},
    // Another class over the second box by more than 0.9.
    {{151.25f, 300.25f, 230.75f, 400.75f, 3, 0, 0}, 0.5, false},
};

uint32_t scaled(float edge, int net, int image) {
  const double v = static_cast<double>(edge) / net * image;
  EXPECT_GT(v - std::floor(v), 0.05) << "edge too close to an integer for the test";
  return static_cast<uint32_t>(std::floor(v));
}

TEST(EndToEnd, KnownBoxesComeBackScaledClassedAndSuppressed) {
  DetectorTensors tensors(416, 544);
  std::vector<Known> survivors;  // in descending probability, as listed
  for (Known k : kScene) {
    k.box.logit = ppvpd_encoder::logit_of(k.probability);
    ASSERT_TRUE(tensors.encode(k.box));
    if (k.survives) survivors.push_back(k);
  }

  fake::FakeHost host;
  host.forward_table = tensors.table();
  ASSERT_EQ(DB_PPVPD_init(host.lib(), 1, 2, 3, 4, 5, 416, 544), 0);

  struct Frame {
    nn_image_desc reported;  // the host's frame size
    int width, height;       // the caller's image
  };
  const Frame frames[] = {
      {{{0, 0, 416, 544}}, 832, 1088},
      {{{0, 0, 1280, 720}}, 416, 544},
      {{{0, 0, 416, 544}}, 1248, 1632},
  };
  for (const Frame &f : frames) {
    SCOPED_TRACE(testing::Message() << f.width << " x " << f.height);
    host.image_desc = f.reported;
    const int32_t info[4] = {0, 0, f.width, f.height};
    _PPVD_RESULT out[8];
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(DB_PPVPD_process(0xABC, info, 8, out), static_cast<int>(survivors.size()));
    for (size_t i = 0; i < survivors.size(); ++i) {
      SCOPED_TRACE(i);
      const PixelBox &b = survivors[i].box;
      EXPECT_EQ(out[i].left, scaled(b.x1, 416, f.width));
      EXPECT_EQ(out[i].right, scaled(b.x2, 416, f.width));
      EXPECT_EQ(out[i].top, scaled(b.y1, 544, f.height));
      EXPECT_EQ(out[i].bottom, scaled(b.y2, 544, f.height));
      EXPECT_EQ(out[i].class_id, b.class_id);
      EXPECT_EQ(out[i].confidence, static_cast<uint32_t>(std::floor(survivors[i].probability * 100)));
    }
  }
  EXPECT_EQ(host.count(fake::kResizeImage), 1);
  EXPECT_EQ(DB_PPVPD_uninit(), 0);
}

}  // namespace
