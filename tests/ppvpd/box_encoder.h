/* SPDX-License-Identifier: BSD-3-Clause */
// Test encoder for the detector: builds the six planar output tensors that a
// network would return for a set of known boxes. Each box is written at the
// cell of its level that contains the box centre: its class logit on the
// class's score plane, and for each side a distance distribution whose softmax
// expectation is the wanted distance in strides. Every other cell stays below
// the score threshold.
#ifndef PPVPD_BOX_ENCODER_H
#define PPVPD_BOX_ENCODER_H

#include <vector>

namespace ppvpd_encoder {

constexpr int kLevels = 3;
constexpr int kStrides[kLevels] = {8, 16, 32};
constexpr int kRegBins = 12;
constexpr int kSides = 4;    // left, top, right, bottom
constexpr int kClasses = 4;  // planes of class ids 1, 2, 3 and 6
constexpr int kClassIds[kClasses] = {1, 2, 3, 6};

// Class logit of a cell without an object: far below the threshold.
constexpr float kBackgroundLogit = -20.0f;
// Log-weight of a bin that takes no part (its exponential is exactly 0).
constexpr float kNoWeight = -200.0f;

// A box in network-input pixels, to be found at one level.
struct PixelBox {
  float x1, y1, x2, y2;
  int class_id;  // 1, 2, 3 or 6
  float logit;   // raw class score
  int level;     // 0 (stride 8) .. 2 (stride 32)
};

// The logit whose logistic is the given probability, rounded once to float.
float logit_of(double probability);

class DetectorTensors {
 public:
  // Tensors for a width x height network input (grids truncated as the
  // post-processor truncates them).
  DetectorTensors(int width, int height);
  DetectorTensors(const DetectorTensors &) = delete;
  DetectorTensors &operator=(const DetectorTensors &) = delete;

  int columns(int level) const { return columns_[level]; }
  int rows(int level) const { return rows_[level]; }
  int cells(int level) const { return columns_[level] * rows_[level]; }

  // Raw access, for hand-made cells. plane 0..3 in class-id order.
  float &class_logit(int level, int cell, int plane);
  float &side_bin(int level, int cell, int side, int bin);

  // Sets one side's 12 log-weights so that their softmax expectation is
  // distance (0 .. 11 bins): the weight split between the two nearest bins.
  void set_distance(int level, int cell, int side, float distance);

  // Writes box at its level. False (and nothing written) when the class is
  // not one of the four, the level or the centre cell lies outside the grid,
  // a side lies more than 11 strides from the cell centre or on the wrong
  // side of it, or the cell already holds a box.
  bool encode(const PixelBox &box);

  // The same at a chosen cell of the box's level (a network reports an object
  // from several neighbouring cells; each such cell describes the same box).
  bool encode_at(const PixelBox &box, int column, int row);

  // Sets every class logit of every cell to v (v above the threshold makes
  // every cell a candidate), and every side of every cell to distance d.
  void fill(float logit, float distance);

  // The table of six tensor pointers the host's forward call returns.
  float **table() { return table_; }

 private:
  int columns_[kLevels];
  int rows_[kLevels];
  std::vector<float> tensors_[2 * kLevels];
  std::vector<bool> used_[kLevels];
  float *table_[2 * kLevels];
};

}  // namespace ppvpd_encoder

#endif  // PPVPD_BOX_ENCODER_H
