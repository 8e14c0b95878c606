// SPDX-License-Identifier: BSD-3-Clause
// Suppression: the marks of the pair loop over every pair, on a grid of cells.
//
// Record j ends up marked exactly when some earlier record i, with the class
// i ended up with, covers j by the ratio for j's own class (0.45 when they
// are equal, 0.9 otherwise): in the pair loop every pair (i, j) is tested
// after all of i's own tests, and a marked j changes no more. So the records
// can be settled one after the other, each against the earlier ones it can
// overlap, stopping at the first that covers it.
//
// Which pairs can pass box_iou_yolo(a, b, t), for any t:
//  - a NaN edge of b makes the intersection NaN or 0, a NaN edge of a makes
//    its area and so the union NaN: never.
//  - Otherwise the intersection must be non-zero: w > 0 and h > 0. w > 0
//    means min(a.x2, b.x2) > max(a.x1, b.x1) (a float difference is positive
//    only when the first operand is larger), so a.x1 < a.x2, b.x1 < b.x2 and
//    the open intervals (a.x1, a.x2) and (b.x1, b.x2) meet; the same down.
// A record without x1 < x2 and y1 < y2 (NaN fails both) is inert. Two
// records that can pass share the point (max(a.x1, b.x1), max(a.y1, b.y1)),
// which lies in both closed boxes; the cell of a point is a monotonic
// function of it, so that point's cell is in both cell ranges. The pair is
// tested once, in the cell where both ranges begin. Infinite edges and boxes
// that cover many cells are not bucketed: they are tested against all.
// Records are settled in order, each against the earlier ones, in ascending
// order, until one covers it.

#include "ppvpd_suppression.h"

#include <algorithm>
#include <cmath>

#include "ppvpd_work.h"

namespace ppvpd {
namespace {

constexpr int32_t kSuppressed = -1;
// Overlap ratio across classes; within a class it is the object's nms_thresh.
constexpr float kCrossClassNmsThresh = 0.9f;

constexpr std::size_t align_up(std::size_t bytes) { return (bytes + 7u) & ~std::size_t{7u}; }

BoundingBox bounding_box_of(const ResultPPVPD &r) { return BoundingBox{r.x1, r.x2, r.y1, r.y2}; }

// The overlap test, in functions of their own so that the suppression's
// loops inline it; the members overlap, box_intersection and box_iou_yolo
// are these.
inline float common_length(float a1, float a2, float b1, float b2) {
  const float right = a2 < b2 ? a2 : b2;
  const float left = a1 > b1 ? a1 : b1;
  return right - left;
}

inline float intersection_of(const BoundingBox &a, const BoundingBox &b) {
  const float w = common_length(a.x1, a.x2, b.x1, b.x2);
  const float h = common_length(a.y1, a.y2, b.y1, b.y2);
  if (w < 0.0f || h < 0.0f) return 0.0f;
  return w * h;
}

// Overlap ratio inter / union reaches thresh, tested without a division.
inline bool reaches_ratio(const BoundingBox &a, const BoundingBox &b, float thresh) {
  const float inter = intersection_of(a, b);
  if (inter == 0.0f) return false;
  const float area_b = (b.x2 - b.x1) * (b.y2 - b.y1);
  const float area_a = (a.x2 - a.x1) * (a.y2 - a.y1);
  const float uni = (area_b + area_a) - inter;
  return thresh * uni <= inter;
}

// A cell side is this multiple of the mean candidate side: a typical
// candidate covers up to two cells each way.
constexpr double kCellPerMeanSide = 1.0;
// A candidate that covers more cells is tested against everything instead.
constexpr int kMaxCellsPerRecord = 36;

enum RecordKind : uint8_t {
  kInert,    // can take part in no overlap (see the top of this file)
  kBoxable,  // finite, positive extent: goes into the grid unless it covers too much
  kGridded,  // in the grid's cells
  kWide,     // tested against every record
};

bool finite_box(const ResultPPVPD &r) {
  return std::isfinite(r.x1) && std::isfinite(r.x2) && std::isfinite(r.y1) && std::isfinite(r.y2);
}

struct Grid {
  int columns, rows;
  float scale_x, scale_y;  // cells per pixel

  // Monotonic in v; edges outside the input fall into the border cells.
  static int cell(float v, float scale, int cells) {
    const float t = v * scale;
    if (!(t >= 0.0f)) return 0;
    if (t >= static_cast<float>(cells)) return cells - 1;
    return static_cast<int>(t);
  }
  CellRange range_of(const ResultPPVPD &r) const {
    return CellRange{static_cast<uint8_t>(cell(r.x1, scale_x, columns)),
                     static_cast<uint8_t>(cell(r.x2, scale_x, columns)),
                     static_cast<uint8_t>(cell(r.y1, scale_y, rows)),
                     static_cast<uint8_t>(cell(r.y2, scale_y, rows))};
  }
};

int cells_in(const CellRange &c) { return (c.x2 - c.x1 + 1) * (c.y2 - c.y1 + 1); }

// Side of the input a grid spans: the input size, or 1 if that is unusable.
float input_side(float inverse) {
  const float side = 1.0f / inverse;
  return std::isfinite(side) && side >= 1.0f ? side : 1.0f;
}

int grid_side(float input, double mean_side) {
  const double cells = static_cast<double>(input) / (mean_side * kCellPerMeanSide);
  if (!(cells >= 1.0)) return 1;
  return cells >= kGridMaxSide ? kGridMaxSide : static_cast<int>(cells);
}

// Kinds and mean sides of the records. Returns the number that are boxable.
int classify_records(const ResultPPVPD *table, int count, float width, float height, uint8_t *kind,
                     double *mean_w, double *mean_h) {
  int boxable = 0;
  double sum_w = 0.0, sum_h = 0.0;
  for (int i = 0; i < count; ++i) {
    const ResultPPVPD &r = table[i];
    if (!(r.x1 < r.x2 && r.y1 < r.y2)) {
      kind[i] = kInert;
    } else if (!finite_box(r)) {
      kind[i] = kWide;
    } else {
      kind[i] = kBoxable;
      ++boxable;
      sum_w += std::min(static_cast<double>(r.x2) - r.x1, static_cast<double>(width));
      sum_h += std::min(static_cast<double>(r.y2) - r.y1, static_cast<double>(height));
    }
  }
  if (boxable > 0) {
    *mean_w = sum_w / boxable;
    *mean_h = sum_h / boxable;
  }
  return boxable;
}

// Cell ranges of the boxable records, those covering too many cells made
// wide. Returns the entries the grid needs.
long assign_cells(const ResultPPVPD *table, int count, const Grid &grid, const SuppressionWork &w) {
  long entries = 0;
  for (int i = 0; i < count; ++i) {
    if (w.kind[i] != kBoxable && w.kind[i] != kGridded) continue;
    w.range[i] = grid.range_of(table[i]);
    const int cells = cells_in(w.range[i]);
    w.kind[i] = cells > kMaxCellsPerRecord ? kBoxable : kGridded;
    if (w.kind[i] == kGridded) entries += cells;
  }
  return entries;
}

// Fills the cells' lists, each in ascending record order: records are
// pushed on the front from the last one down. (No count per cell: a
// decremented counter would chain every push on the one before.)
void fill_cells(int count, const Grid &grid, const SuppressionWork &w) {
  std::fill(w.cell_head, w.cell_head + grid.columns * grid.rows, -1);
  int32_t e = 0;
  for (int i = count - 1; i >= 0; --i) {
    if (w.kind[i] != kGridded) continue;
    const CellRange &c = w.range[i];
    for (int y = c.y1; y <= c.y2; ++y) {
      for (int x = c.x1; x <= c.x2; ++x) {
        int32_t &head = w.cell_head[y * grid.columns + x];
        w.entries[e] = Entry{i, head};
        head = e++;
      }
    }
  }
}

class Settler {
 public:
  Settler(ResultPPVPD *table, float nms_thresh, float cross_thresh, const Grid &grid, const SuppressionWork &w,
          int wide_count)
      : table_(table), nms_(nms_thresh), cross_(cross_thresh), grid_(grid), w_(w), wide_count_(wide_count) {}

  // Whether some earlier record, as it ended up, covers record j.
  bool covered(int j) const {
    if (w_.kind[j] == kWide) return covered_by_any(j);
    return covered_by_wide(j) || covered_in_cells(j);
  }

 private:
  bool covers(int i, int j) const {
    const float thresh = table_[i].class_id == table_[j].class_id ? nms_ : cross_;
    return reaches_ratio(bounding_box_of(table_[i]), bounding_box_of(table_[j]), thresh);
  }

  bool covered_by_any(int j) const {
    for (int i = 0; i < j; ++i)
      if (w_.kind[i] != kInert && covers(i, j)) return true;
    return false;
  }

  bool covered_by_wide(int j) const {
    for (int k = 0; k < wide_count_ && w_.wide[k] < j; ++k)
      if (covers(w_.wide[k], j)) return true;
    return false;
  }

  bool covered_in_cells(int j) const {
    const CellRange &cj = w_.range[j];
    for (int y = cj.y1; y <= cj.y2; ++y) {
      for (int x = cj.x1; x <= cj.x2; ++x) {
        const int cell = y * grid_.columns + x;
        for (int32_t e = w_.cell_head[cell]; e >= 0; e = w_.entries[e].next) {
          const int i = w_.entries[e].record;
          if (i >= j) break;
          const CellRange &ci = w_.range[i];
          if (std::max(ci.x1, cj.x1) != x || std::max(ci.y1, cj.y1) != y) continue;  // met elsewhere
          if (covers(i, j)) return true;
        }
      }
    }
    return false;
  }

  ResultPPVPD *table_;
  float nms_, cross_;
  const Grid &grid_;
  const SuppressionWork &w_;
  int wide_count_;
};

}  // namespace

std::size_t suppression_work_bytes(int32_t capacity) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  return align_up(kGridMaxCells * sizeof(int32_t)) + align_up(kEntriesPerRecord * n * sizeof(Entry)) +
         align_up(n * sizeof(int32_t)) + align_up(n * sizeof(CellRange)) + align_up(n);
}

SuppressionWork lay_out_suppression_work(char *p, int32_t capacity) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  SuppressionWork w;
  w.capacity = capacity;
  w.cell_head = reinterpret_cast<int32_t *>(p);
  p += align_up(kGridMaxCells * sizeof(int32_t));
  w.entries = reinterpret_cast<Entry *>(p);
  p += align_up(kEntriesPerRecord * n * sizeof(Entry));
  w.wide = reinterpret_cast<int32_t *>(p);
  p += align_up(n * sizeof(int32_t));
  w.range = reinterpret_cast<CellRange *>(p);
  p += align_up(n * sizeof(CellRange));
  w.kind = reinterpret_cast<uint8_t *>(p);
  return w;
}

void suppress_all_pairs(ResultPPVPD *table, int count, float nms_thresh, float cross_thresh) {
  for (int i = 0; i < count - 1; ++i) {
    const BoundingBox a = bounding_box_of(table[i]);
    for (int j = i + 1; j < count; ++j) {
      const BoundingBox b = bounding_box_of(table[j]);
      const float thresh = table[i].class_id == table[j].class_id ? nms_thresh : cross_thresh;
      if (reaches_ratio(a, b, thresh)) table[j].class_id = kSuppressed;
    }
  }
}

void suppress_with_grid(ResultPPVPD *table, int count, float nms_thresh, float cross_thresh, float width,
                        float height, const SuppressionWork &w) {
  double mean_w = 1.0, mean_h = 1.0;
  const int boxable = classify_records(table, count, width, height, w.kind, &mean_w, &mean_h);
  Grid grid{1, 1, 0.0f, 0.0f};
  if (boxable > 0) {
    grid.columns = grid_side(width, mean_w);
    grid.rows = grid_side(height, mean_h);
    const long room = static_cast<long>(kEntriesPerRecord) * w.capacity;
    for (;;) {
      grid.scale_x = static_cast<float>(grid.columns) / width;
      grid.scale_y = static_cast<float>(grid.rows) / height;
      // One cell holds every record once, so the loop ends.
      if (assign_cells(table, count, grid, w) <= room) break;
      grid.columns = (grid.columns + 1) / 2;
      grid.rows = (grid.rows + 1) / 2;
    }
  }
  int wide_count = 0;
  for (int i = 0; i < count; ++i) {
    if (w.kind[i] == kBoxable) w.kind[i] = kWide;  // covers too many cells
    if (w.kind[i] == kWide) w.wide[wide_count++] = i;
  }
  fill_cells(count, grid, w);

  const Settler settler(table, nms_thresh, cross_thresh, grid, w, wide_count);
  for (int j = 1; j < count; ++j) {
    // An inert record is never covered; a marked one stays marked.
    if (w.kind[j] == kInert || table[j].class_id == kSuppressed) continue;
    if (settler.covered(j)) table[j].class_id = kSuppressed;
  }
}

}  // namespace ppvpd

using ppvpd::WorkArea;

// The marks of the pair loop over every pair once, marked records included
// (a suppressed record i carries class -1 and so still removes any record it
// covers by the cross-class ratio), computed on the grid where set-up
// prepared for the table and by the pair loop itself otherwise.
void Kv_PPVPD::applyNMSFast(ResultPPVPD *table, int count) const {
  if (count < 2) return;
  WorkArea *work = ppvpd::work_of(*this, count);
  if (work == nullptr) {
    ppvpd::suppress_all_pairs(table, count, nms_thresh, ppvpd::kCrossClassNmsThresh);
    return;
  }
  ppvpd::suppress_with_grid(table, count, nms_thresh, ppvpd::kCrossClassNmsThresh, ppvpd::input_side(inv_width),
                     ppvpd::input_side(inv_height), work->grid);
}

float Kv_PPVPD::overlap(float a1, float a2, float b1, float b2) { return ppvpd::common_length(a1, a2, b1, b2); }

float Kv_PPVPD::box_intersection(BoundingBox a, BoundingBox b) { return ppvpd::intersection_of(a, b); }

bool Kv_PPVPD::box_iou_yolo(BoundingBox a, BoundingBox b, float thresh) { return ppvpd::reaches_ratio(a, b, thresh); }
