// SPDX-License-Identifier: BSD-3-Clause
#include "box_encoder.h"

#include <cmath>

namespace ppvpd_encoder {

float logit_of(double probability) {
  // Finite only for probabilities strictly between 0 and 1; 0.5 gives log(1) = 0.
  return static_cast<float>(std::log(probability / (1.0 - probability)));
}

DetectorTensors::DetectorTensors(int width, int height) {
  for (int l = 0; l < kLevels; ++l) {
    columns_[l] = width / kStrides[l];
    rows_[l] = height / kStrides[l];
    // cells() reads columns_ and rows_, so both must be set first. At 416 x 544, level 0 has 52 x
    // 68 = 3536 cells.
    const int n = cells(l);
    tensors_[2 * l].assign(static_cast<size_t>(kSides * kRegBins * n), 0.0f);
    tensors_[2 * l + 1].assign(static_cast<size_t>(kClasses * n), kBackgroundLogit);
    used_[l].assign(static_cast<size_t>(n), false);
  }
  // Taken once every vector has its final size: a later reallocation would leave these pointers
  // dangling. The other methods only write elements in place.
  for (int t = 0; t < 2 * kLevels; ++t) table_[t] = tensors_[t].data();
}

float &DetectorTensors::class_logit(int level, int cell, int plane) {
  return tensors_[2 * level + 1][static_cast<size_t>(plane * cells(level) + cell)];
}

float &DetectorTensors::side_bin(int level, int cell, int side, int bin) {
  // The bins of one side are consecutive planes: side 2, bin 3 is plane 27.
  const int plane = side * kRegBins + bin;
  return tensors_[2 * level][static_cast<size_t>(plane * cells(level) + cell)];
}

void DetectorTensors::set_distance(int level, int cell, int side, float distance) {
  // Expectation lo * (1 - frac) + (lo + 1) * frac = distance.
  int lo = static_cast<int>(std::floor(distance));
  // Distance 11 becomes lo = 10 with frac = 1, so all weight falls on bin 11; lo = 11 would make
  // lo + 1 run into the next side's planes.
  if (lo > kRegBins - 2) lo = kRegBins - 2;
  const double frac = static_cast<double>(distance) - lo;
  for (int b = 0; b < kRegBins; ++b) side_bin(level, cell, side, b) = kNoWeight;
  // The guards keep log(0) out. Distance 3.25 stores log(0.75) in bin 3 and log(0.25) in bin 4,
  // giving 3 * 0.75 + 4 * 0.25.
  if (frac < 1.0) side_bin(level, cell, side, lo) = static_cast<float>(std::log(1.0 - frac));
  if (frac > 0.0) side_bin(level, cell, side, lo + 1) = static_cast<float>(std::log(frac));
}

bool DetectorTensors::encode(const PixelBox &box) {
  if (box.level < 0 || box.level >= kLevels) return false;
  const float s = static_cast<float>(kStrides[box.level]);
  // Floor, not a plain cast: a centre just left of the image must give column -1, which encode_at
  // refuses, and not 0.
  const int c = static_cast<int>(std::floor((box.x1 + box.x2) * 0.5f / s));
  const int r = static_cast<int>(std::floor((box.y1 + box.y2) * 0.5f / s));
  return encode_at(box, c, r);
}

bool DetectorTensors::encode_at(const PixelBox &box, int c, int r) {
  int plane = 0;
  while (plane < kClasses && kClassIds[plane] != box.class_id) ++plane;
  if (plane == kClasses || box.level < 0 || box.level >= kLevels) return false;

  const int l = box.level;
  if (c < 0 || c >= columns_[l] || r < 0 || r >= rows_[l]) return false;
  const int k = r * columns_[l] + c;
  if (used_[l][static_cast<size_t>(k)]) return false;

  // Distances in strides from the cell centre; the division by a power of
  // two is exact.
  const float s = static_cast<float>(kStrides[l]);
  const float cx = (static_cast<float>(c) + 0.5f) * s;
  const float cy = (static_cast<float>(r) + 0.5f) * s;
  const float dist[kSides] = {(cx - box.x1) / s, (cy - box.y1) / s, (box.x2 - cx) / s,
                              (box.y2 - cy) / s};
  // All four sides are checked before the first write, so a refused box changes nothing. The
  // negated test also refuses NaN.
  for (float d : dist)
    if (!(d >= 0.0f && d <= static_cast<float>(kRegBins - 1))) return false;

  for (int side = 0; side < kSides; ++side) set_distance(l, k, side, dist[side]);
  class_logit(l, k, plane) = box.logit;
  used_[l][static_cast<size_t>(k)] = true;
  return true;
}

// Leaves used_ alone, so encode still accepts cells that were only filled.
void DetectorTensors::fill(float logit, float distance) {
  for (int l = 0; l < kLevels; ++l) {
    for (int k = 0; k < cells(l); ++k) {
      for (int p = 0; p < kClasses; ++p) class_logit(l, k, p) = logit;
      for (int side = 0; side < kSides; ++side) set_distance(l, k, side, distance);
    }
  }
}

}  // namespace ppvpd_encoder
