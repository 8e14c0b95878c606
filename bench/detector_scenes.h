/* SPDX-License-Identifier: BSD-3-Clause */
// Detector frames at the 416 x 544 network input, built with the test box
// encoder: a typical frame (36 objects, each reported by a 3 x 3 cluster of
// cells: 324 candidates) and the worst case (63 objects from 7 x 7 clusters:
// 3087 passing cells, so the 2000-candidate limit and the whole suppression
// are reached). These are the frames the instruction counts were first taken
// on, kept as they were so that counts stay comparable across changes of the
// post-processor; bench_ppvpd times a wider set of scenes.
#ifndef NN_BENCH_DETECTOR_SCENES_H
#define NN_BENCH_DETECTOR_SCENES_H

#include <memory>

#include "box_encoder.h"

namespace detector_scenes {

constexpr int kWidth = 416;
constexpr int kHeight = 544;
constexpr int kStride0 = 8;

struct Scene {
  int objects_across, objects_down;
  int cluster;     // cells across and down that report each object, at level 0
  float box_size;  // pixels
};

constexpr Scene kTypical = {6, 6, 3, 56.0f};
constexpr Scene kWorst = {7, 9, 7, 80.0f};

// Every cell of an object's cluster describes the object's box, with a
// slightly different score, and the classes cycle over the objects.
inline std::unique_ptr<ppvpd_encoder::DetectorTensors> make_frame(const Scene &scene) {
  auto t = std::make_unique<ppvpd_encoder::DetectorTensors>(kWidth, kHeight);
  const int columns = t->columns(0), rows = t->rows(0);
  const int half = scene.cluster / 2;
  for (int oy = 0; oy < scene.objects_down; ++oy) {
    for (int ox = 0; ox < scene.objects_across; ++ox) {
      const int cc = (2 * ox + 1) * columns / (2 * scene.objects_across);
      const int cr = (2 * oy + 1) * rows / (2 * scene.objects_down);
      const float cx = (static_cast<float>(cc) + 0.5f) * kStride0;
      const float cy = (static_cast<float>(cr) + 0.5f) * kStride0;
      const int object = oy * scene.objects_across + ox;
      ppvpd_encoder::PixelBox box{cx - scene.box_size * 0.5f, cy - scene.box_size * 0.5f,
                                  cx + scene.box_size * 0.5f, cy + scene.box_size * 0.5f,
                                  ppvpd_encoder::kClassIds[object % 4], 0.0f, 0};
      for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
          box.logit = 2.0f - 0.1f * static_cast<float>(dx * dx + dy * dy) +
                      0.001f * static_cast<float>(object);
          t->encode_at(box, cc + dx, cr + dy);
        }
      }
    }
  }
  return t;
}

}  // namespace detector_scenes

#endif  // NN_BENCH_DETECTOR_SCENES_H
