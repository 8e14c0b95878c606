// SPDX-License-Identifier: BSD-3-Clause
// Boxes to detector output tensors.

#include "box_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nntool {
namespace {

using namespace nnhost;

// Turns boxes given in image pixels into the box and score tensors from which a detector would
// read them back. Placement comes first: each box is checked, scaled to the network's input and
// given the first level whose cell at the box centre is free and reaches all four sides. Only when
// every box has a place are the tensors filled with background values and the placements written
// into their cells. Earlier boxes take cells first, so the input order matters.
constexpr float kOffLogit = -20.0f;     // far below the threshold logit of 0.3
constexpr float kEmptyBin = -60.0f;     // expf underflows to a negligible weight
constexpr float kSureLogit = 20.0f;     // logistic rounds to exactly 1: confidence 100
// The position in this list is the class plane of the score tensor: id 6 belongs to plane 3.
constexpr int kClassIds[kClassPlanes] = {1, 2, 3, 6};
constexpr double kMaxBin = kRegBins - 1;

int class_plane(int id) {
  for (int p = 0; p < kClassPlanes; ++p)
    if (kClassIds[p] == id) return p;
  return -1;
}

bool whole(double v) { return v == std::floor(v); }

// Whole pixels are aimed at their middle, since the detector truncates.
double aimed_edge(double v) { return whole(v) ? v + 0.5 : v; }

float confidence_logit(double percent) {
  if (percent >= 100.0) return kSureLogit;
  // Inverse of the logistic: 50 is aimed at 50.5, giving log(0.505 / 0.495), about 0.02. 100 has
  // returned above, because 1 - p would be 0.
  const double p = encoded_percent(percent) / 100.0;
  return float(std::log(p / (1.0 - p)));
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Writes one side's 12 log-weights with expectation d (0..11) at cell k.
void encode_side(float *plane0, int cells, int k, double d) {
  // The two bins around d share the weight: d = 3.25 puts 0.75 in bin 3 and 0.25 in bin 4. For d =
  // 11, low is pulled back to 10 so that low + 1 is still a bin, and bin 11 gets all the weight.
  int low = int(std::floor(d));
  if (low >= kRegBins - 1) low = kRegBins - 2;
  const double high_weight = d - low;
  for (int b = 0; b < kRegBins; ++b) plane0[size_t(b) * cells + k] = kEmptyBin;
  // A zero weight is skipped, since its logarithm is minus infinity; the bin keeps kEmptyBin.
  if (1.0 - high_weight > 1e-9) plane0[size_t(low) * cells + k] = float(std::log(1.0 - high_weight));
  if (high_weight > 1e-9) plane0[size_t(low + 1) * cells + k] = float(std::log(high_weight));
}

std::string describe(size_t i, const Box &b) {
  return "box " + std::to_string(i) + " (" + number(b.left) + ", " + number(b.top) + ")-(" + number(b.right) + ", " +
         number(b.bottom) + ")";
}

// Where one box goes: its level, cell, class plane and four side distances.
struct Placement {
  int level = 0, cell = 0, plane = 0;
  // Left, top, right, bottom, measured from the cell's centre in strides of its level.
  double d[4] = {};
  double confidence = 0;
};

// Checks every box and finds its cell, without touching any tensor.
bool place_boxes(const std::vector<Box> &boxes, int image_width, int image_height, std::vector<Placement> &placed,
                 std::string &error) {
  if (image_width <= 0 || image_height <= 0) {
    error = "image size must be positive";
    return false;
  }
  std::vector<bool> taken[kLevels];
  for (int l = 0; l < kLevels; ++l) taken[l].assign(size_t(grid_cells(l)), false);
  placed.clear();
  const double sx = double(kNetWidth) / image_width, sy = double(kNetHeight) / image_height;
  for (size_t i = 0; i < boxes.size(); ++i) {
    const Box &b = boxes[i];
    const int plane = class_plane(b.class_id);
    if (plane < 0) {
      error = describe(i, b) + ": class id " + std::to_string(b.class_id) + " (accepted: 1, 2, 3, 6)";
      return false;
    }
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(b.confidence >= 0.0 && b.confidence <= 100.0)) {
      error = describe(i, b) + ": confidence " + number(b.confidence) + " (accepted: 0 to 100 percent)";
      return false;
    }
    if (!(b.left < b.right && b.top < b.bottom) || !(b.left >= 0) || !(b.top >= 0) || !(b.right <= image_width) ||
        !(b.bottom <= image_height)) {
      error = describe(i, b) + ": needs left < right, top < bottom, inside the " + std::to_string(image_width) +
              " x " + std::to_string(image_height) + " image";
      return false;
    }
    // Edges in network pixels.
    const double x1 = aimed_edge(b.left) * sx, x2 = aimed_edge(b.right) * sx;
    const double y1 = aimed_edge(b.top) * sy, y2 = aimed_edge(b.bottom) * sy;
    const double cx = 0.5 * (x1 + x2), cy = 0.5 * (y1 + y2);

    bool found = false;
    for (int l = 0; l < kLevels && !found; ++l) {
      const int s = kStrides[l], cols = grid_columns(l), rows = grid_rows(l);
      // A right edge equal to the image width is aimed half a pixel beyond it, so the centre of a
      // thin box there can fall outside; min keeps it in the last column or row.
      const int c = std::min(cols - 1, int(cx / s)), r = std::min(rows - 1, int(cy / s));
      const double ccx = c + 0.5, ccy = r + 0.5;
      Placement p;
      p.level = l;
      p.cell = r * cols + c;
      p.plane = plane;
      p.confidence = b.confidence;
      // For s = 16, x1 = 20 and x2 = 100, the centre 60 falls in column 3, so ccx = 3.5, with 2.25
      // to the left edge and 2.75 to the right.
      const double d[4] = {ccx - x1 / s, ccy - y1 / s, x2 / s - ccx, y2 / s - ccy};
      bool fits = true;
      for (int side = 0; side < 4; ++side) {
        p.d[side] = d[side];
        fits = fits && d[side] >= 0.0 && d[side] <= kMaxBin;
      }
      // A negative distance, one beyond the last bin or an occupied cell only rules out this
      // level; the next one is tried with its own stride and grid.
      if (!fits || taken[l][size_t(p.cell)]) continue;
      taken[l][size_t(p.cell)] = true;
      placed.push_back(p);
      found = true;
    }
    if (!found) {
      error = describe(i, b) + ": no free cell of any level reaches all four sides (too large, or its cell is taken by another box)";
      return false;
    }
  }
  return true;
}

}  // namespace

double encoded_percent(double confidence) {
  // A whole percent is aimed at the middle of its step, since the detector truncates.
  if (confidence >= 100.0) return 100.0;
  return whole(confidence) ? confidence + 0.5 : confidence;
}

// Runs the same placement as encode_boxes and discards it, so both accept the same boxes and give
// the same errors.
bool check_boxes(const std::vector<Box> &boxes, int image_width, int image_height, std::string &error) {
  std::vector<Placement> placed;
  return place_boxes(boxes, image_width, image_height, placed, error);
}

bool encode_boxes(const std::vector<Box> &boxes, int image_width, int image_height, EncodedFrame &out,
                  std::string &error) {
  std::vector<Placement> placed;
  // Returning before the first assign leaves out as it was when a box is refused.
  if (!place_boxes(boxes, image_width, image_height, placed, error)) return false;
  for (int e = 0; e < kDetectorTensors; ++e) {
    const bool scores = e % 2 == 1;
    // Level l owns box tensor 2l and score tensor 2l + 1. assign also wipes what a reused frame
    // held, so cells without a box score far below the threshold.
    out.tensors[e].assign(size_t(tensor_floats(e)), scores ? kOffLogit : 0.0f);
  }
  for (const Placement &p : placed) {
    const int cells = grid_cells(p.level);
    float *box_tensor = out.tensors[2 * p.level].data();
    for (int side = 0; side < 4; ++side)
      encode_side(box_tensor + size_t(side) * kRegBins * cells, cells, p.cell, p.d[side]);
    out.tensors[2 * p.level + 1][size_t(p.plane) * cells + p.cell] = confidence_logit(p.confidence);
  }
  return true;
}

}  // namespace nntool
