// SPDX-License-Identifier: BSD-3-Clause
// The post-processor object: construction, sizing, the caller's record,
// candidate decoding, the per-frame pipeline, compaction and finishing.
#include "ppvpd_internal.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ppvpd_sort.h"
#include "ppvpd_work.h"

namespace {

constexpr int32_t kStrides[kPpvpdLevels] = {8, 16, 32};
constexpr int32_t kMaxCandidates = 2000;
constexpr int32_t kRegBins = 12;
static_assert(kRegBins <= kPpvpdMaxRegBins, "box_dist works in a buffer of 12 bins");

// Score threshold as a probability and as its logit ln(0.3 / 0.7). The logit
// is given by its bits: logf(0.3f / 0.7f) in single precision is one step off.
constexpr float kScoreThresh = 0.3f;
constexpr uint32_t kScoreLogitThreshBits = 0xbf58e883u;
// Overlap ratio that removes the lower-scored of two boxes of one class (the
// ratio across classes is the suppression's own).
constexpr float kNmsThresh = 0.45f;

// Distribution weights when every exponential underflowed (all weights are 0,
// so the expected index is 0 whatever the factor).
constexpr float kZeroSumFactor = 100000.0f;

// Class ids of the four score planes; the fourth plane is class 6.
constexpr int32_t kClassIds[4] = {1, 2, 3, 6};
constexpr int kSides = 4;  // left, top, right, bottom

// Exponent field of a float as one unit of its bit pattern.
constexpr uint32_t kExponentOne = 0x00800000u;
constexpr uint32_t kMagnitudeMask = 0x7fffffffu;
constexpr uint32_t kExponentMask = 0x7f800000u;

// Largest float below 2^32 converts; at or beyond it the record saturates.
constexpr float kTwoTo32 = 4294967296.0f;
constexpr uint32_t kUint32Max = 0xffffffffu;
constexpr float kPercent = 100.0f;

float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Truncation toward zero into a record word; defined for every input.
uint32_t to_record_word(float v) {
  if (!(v > 0.0f)) return 0;  // negative, zero or not a number
  if (v >= kTwoTo32) return kUint32Max;
  return static_cast<uint32_t>(v);
}

// The same expectation from the softmax with the maximum subtracted. NaN bins
// weigh nothing; +inf bins share the whole weight equally.
float stable_box_dist(const float *bins, int step, int reg_bins) {
  float top = -INFINITY;
  int infinite_bins = 0;
  float infinite_index_sum = 0.0f;
  for (int b = 0; b < reg_bins; ++b) {
    const float v = bins[b * step];
    if (v == INFINITY) {
      ++infinite_bins;
      infinite_index_sum += static_cast<float>(b);
    }
    if (v > top) top = v;  // false for NaN
  }
  if (infinite_bins > 0) return infinite_index_sum / static_cast<float>(infinite_bins);
  if (top == -INFINITY) return 0.0f;  // no weight remains

  float e[kPpvpdMaxRegBins] = {};
  float sum = 0.0f;
  for (int b = 0; b < reg_bins; ++b) {
    const float v = bins[b * step];
    e[b] = std::isnan(v) ? 0.0f : std::exp(v - top);
    sum += e[b];
  }
  const float f = 1.0f / sum;  // sum >= 1: the maximum weighs exp(0)
  float dist = 0.0f;
  for (int b = 0; b < reg_bins; ++b) {
    const float w = e[b] * f;
    dist += w * static_cast<float>(b);
  }
  return dist;
}

// Lends the object's merge buffer (from its work area) to the static sort.
void lend_sort_buffer(const Kv_PPVPD &k) {
  ppvpd::WorkArea *w = ppvpd::work_of(k, 0);
  if (w != nullptr) ppvpd::lend_merge_buffer(&k, w->merge, w->capacity);
}

// A network input the post-processor can size: at least one pixel a side, and
// small enough that every plane offset of the box tensors (48 planes of the
// finest grid) and the candidate count stay within 32-bit arithmetic.
bool sizeable_input(int width, int height) {
  if (width < 1 || height < 1) return false;
  int64_t cells = 0;
  for (int l = 0; l < kPpvpdLevels; ++l)
    cells += static_cast<int64_t>(width / kStrides[l]) * (height / kStrides[l]);
  return cells * kSides * kRegBins <= INT32_MAX;
}

}  // namespace

void *(*ppvpd_malloc)(std::size_t bytes) = std::malloc;

// Out of line so that the interface's virtual table is emitted here, where the
// library exports it.
PPVD_TOP::PPVD_TOP() = default;

extern "C" PPVD_TOP *get_ppvpd(int width, int height) {
  if (!sizeable_input(width, height)) return nullptr;
  void *memory = ppvpd_malloc(sizeof(Kv_PPVPD));
  if (memory == nullptr) return nullptr;
  return new (memory) Kv_PPVPD(width, height);
}

void release_ppvpd(PPVD_TOP *postproc) {
  if (postproc == nullptr) return;
  // get_ppvpd makes nothing but Kv_PPVPD objects.
  Kv_PPVPD *kv = static_cast<Kv_PPVPD *>(postproc);
  kv->Kv_PPVPD::~Kv_PPVPD();  // the exact type: no virtual destructor is needed
  std::free(kv);
}

// ---------------------------------------------------------------------------
// Object, sizing and the caller's record

Kv_PPVPD::Kv_PPVPD(int width, int height)
    : num_boxes(0),
      results(nullptr),
      result_size(0),
      num_levels(kPpvpdLevels),
      inv_width(1.0f / static_cast<float>(width)),
      inv_height(1.0f / static_cast<float>(height)),
      grid{},
      grid_cells{},
      strides{kStrides[0], kStrides[1], kStrides[2]},
      score_thresh(kScoreThresh),
      nms_thresh(kNmsThresh),
      score_logit_thresh(float_from_bits(kScoreLogitThreshBits)),
      max_boxes(kMaxCandidates),
      box_count(0),
      reg_bins(kRegBins) {
  for (int l = 0; l < kPpvpdLevels; ++l) {
    grid[l].columns = width / strides[l];
    grid[l].rows = height / strides[l];
    grid_cells[l] = grid[l].columns * grid[l].rows;
  }
}

Kv_PPVPD::~Kv_PPVPD() {
  ppvpd::take_back_merge_buffer(this);
  std::free(results);
}

int Kv_PPVPD::getNumAllBoxes() {
  int32_t cells = 0;
  for (int l = 0; l < num_levels; ++l) cells += grid_cells[l];
  max_boxes = cells < max_boxes ? cells : max_boxes;
  return max_boxes;
}

int Kv_PPVPD::init() {
  result_size = static_cast<int32_t>(sizeof(ResultPPVPD));
  PPVD_TOP &self = *this;
  num_boxes = self.getNumAllBoxes();
  const std::size_t bytes = static_cast<std::size_t>(num_boxes) * static_cast<std::size_t>(result_size);
  // A capacity of 0 (an input below 8 pixels) still gets a block, so that a
  // C library whose malloc(0) gives null does not look like a failure.
  const std::size_t block = bytes > 0 ? ppvpd::block_bytes(num_boxes) : result_size;
  results = static_cast<ResultPPVPD *>(ppvpd_malloc(block));
  if (results == nullptr) return -1;
  if (bytes > 0) {
    ppvpd::lay_out_work(results, num_boxes, this);
    lend_sort_buffer(*this);
  }
  return 0;
}

int Kv_PPVPD::PostProc(float **tensors) { return PostProc(tensors, results); }

int Kv_PPVPD::get_ppvd_result(int index, int width, int height, _PPVD_RESULT *out) {
  const ResultPPVPD &r = results[index];
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  out->left = to_record_word(fw * r.x1);
  out->right = to_record_word(fw * r.x2);
  out->top = to_record_word(fh * r.y1);
  out->bottom = to_record_word(fh * r.y2);
  out->class_id = r.class_id;
  // A single-precision product: in double 0.35f * 100 is 34.99999...
  out->confidence = to_record_word(r.score * kPercent);
  return 0;
}

void Kv_PPVPD::Reset() {}

// ---------------------------------------------------------------------------
// Candidate decoding

float Kv_PPVPD::box_dist(const float *bins, int step) const {
  if (reg_bins <= 0) return 0.0f;
  float e[kPpvpdMaxRegBins] = {};
  float sum = 0.0f;
  for (int b = 0; b < reg_bins; ++b) {
    e[b] = std::exp(bins[b * step]);
    sum += e[b];
  }
  const float f = sum == 0.0f ? kZeroSumFactor : 1.0f / sum;
  // An exponential overflowed, or the sum is so small that its reciprocal
  // does: the raw weights no longer tell the distance.
  if (!std::isfinite(sum) || !std::isfinite(f)) return stable_box_dist(bins, step, reg_bins);
  float dist = 0.0f;
  for (int b = 0; b < reg_bins; ++b) {
    const float w = e[b] * f;
    dist += w * static_cast<float>(b);
  }
  return dist;
}

void Kv_PPVPD::extractTopBoxes(float **tensors, ResultPPVPD *out, int level) {
  const float *boxes = tensors[2 * level];
  const float *scores = tensors[2 * level + 1];
  const int columns = grid[level].columns;
  const int rows = grid[level].rows;
  const int n = grid_cells[level];
  const float stride = static_cast<float>(strides[level]);
  const int side_planes = reg_bins * n;  // floats from one side's bin 0 to the next side's

  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (box_count >= max_boxes) return;
      const int k = r * columns + c;

      const float z[4] = {scores[0 * n + k], scores[1 * n + k], scores[2 * n + k],
                          scores[3 * n + k]};
      float best = z[0];
      for (int p = 1; p < 4; ++p)
        if (best < z[p]) best = z[p];
      if (!(best > score_logit_thresh)) continue;

      int plane = 0;
      while (plane < 3 && z[plane] != best) ++plane;

      float dist[kSides];
      for (int side = 0; side < kSides; ++side) dist[side] = box_dist(boxes + side * side_planes + k, n);

      const float cx = static_cast<float>(c) + 0.5f;
      const float cy = static_cast<float>(r) + 0.5f;
      ResultPPVPD &rec = *out++;
      rec.x1 = stride * (cx - dist[0]);
      rec.y1 = stride * (cy - dist[1]);
      rec.x2 = stride * (cx + dist[2]);
      rec.y2 = stride * (cy + dist[3]);
      rec.score = best;
      rec.class_id = kClassIds[plane];
      ++box_count;
    }
  }
}

// ---------------------------------------------------------------------------
// The pipeline, compaction and finishing

int Kv_PPVPD::PostProc(float **tensors, ResultPPVPD *table) {
  box_count = 0;
  lend_sort_buffer(*this);
  for (int l = 0; l < num_levels; ++l) extractTopBoxes(tensors, table + box_count, l);
  qsortBox(table, box_count);
  applyNMSFast(table, box_count);
  const int kept = delSuppressionBox(table, box_count);
  correctBox(table, kept);
  return kept;
}

// qsortBox and qsortCmpFunc: ppvpd_sort.cpp; applyNMSFast, overlap,
// box_intersection and box_iou_yolo: ppvpd_suppression.cpp.

int Kv_PPVPD::delSuppressionBox(ResultPPVPD *table, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (table[i].class_id <= 0) continue;
    if (kept != i) table[kept] = table[i];
    ++kept;
  }
  return kept;
}

// Left and top edges lie left of and above the cell centre, so they are
// clipped from below only; right and bottom edges from above only.
void Kv_PPVPD::correctBox(ResultPPVPD *table, int count) {
  for (int i = 0; i < count; ++i) {
    ResultPPVPD &r = table[i];
    r.x1 = r.x1 * inv_width;
    if (!(r.x1 > 0.0f)) r.x1 = 0.0f;
    r.y1 = r.y1 * inv_height;
    if (!(r.y1 > 0.0f)) r.y1 = 0.0f;
    r.x2 = r.x2 * inv_width;
    if (!(r.x2 < 1.0f)) r.x2 = 1.0f;
    r.y2 = r.y2 * inv_height;
    if (!(r.y2 < 1.0f)) r.y2 = 1.0f;
    r.score = logistic_activate(r.score);
  }
}

// 1 / (1 + e^-x) as tanh(x / 2) / 2 + 1 / 2.
float Kv_PPVPD::logistic_activate(float x) { return xdiv2f(std::tanh(xdiv2f(x))) + 0.5f; }

// Halves by lowering the exponent field, where that is exact (|x| >= 2^-125,
// finite). Below that the decrement would borrow from the sign; there, and for
// infinities and NaN, an ordinary multiplication halves.
float Kv_PPVPD::xdiv2f(float x) {
  const uint32_t bits = bits_of(x);
  if ((bits & kMagnitudeMask) == 0) return x;
  const uint32_t exponent = bits & kExponentMask;
  if (exponent < 2 * kExponentOne || exponent == kExponentMask) return x * 0.5f;
  return float_from_bits(bits - kExponentOne);
}
