/* SPDX-License-Identifier: BSD-3-Clause */
// Box encoder: turns known boxes into the six output tensors a detector
// network would produce for them, so the detector can be run without one.
//
// Each box is given to the one cell that holds its centre, on the finest
// level whose 12 distance bins reach all four sides. At that cell the box's
// class logit encodes its confidence and every side's distribution puts its
// weight on the two bins around the wanted distance, so the softmax
// expectation is that distance; every other cell scores far below the
// detection threshold. A whole-number edge names a pixel and is aimed at its
// middle, so the detector's truncation to whole pixels gives it back; a
// fractional edge is a position and is encoded as it stands. Confidence
// likewise: a whole percent is aimed at the middle of its percent step.
#ifndef NN_TOOLS_BOX_ENCODER_H
#define NN_TOOLS_BOX_ENCODER_H

#include <string>
#include <vector>

#include "reference_host.h"

namespace nntool {

// The detector reports a box only when its score is above this.
constexpr double kThresholdPercent = 30.0;

// A box in pixels of an image of the frame's size.
struct Box {
  int class_id = 1;  // 1, 2, 3 or 6
  double left = 0, top = 0, right = 0, bottom = 0;
  double confidence = 90;  // percent, 0..100
};

// The score, in percent, a confidence is encoded as.
double encoded_percent(double confidence);

struct EncodedFrame {
  std::vector<float> tensors[nnhost::kDetectorTensors];  // boxes0, scores0, ..., scores2
};

// Fills out (its vectors are reused: a caller encoding frame after frame
// allocates once).
bool encode_boxes(const std::vector<Box> &boxes, int image_width, int image_height, EncodedFrame &out,
                  std::string &error);
// The checks of encode_boxes alone, with no tensor filled.
bool check_boxes(const std::vector<Box> &boxes, int image_width, int image_height, std::string &error);

}  // namespace nntool

#endif  // NN_TOOLS_BOX_ENCODER_H
