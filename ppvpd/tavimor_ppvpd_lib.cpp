// SPDX-License-Identifier: BSD-3-Clause
#include "ppvpd_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int32_t kStrides[kPpvpdLevels] = {8, 16, 32};
constexpr int32_t kMaxCandidates = 2000;
constexpr int32_t kRegBins = 12;
static_assert(kRegBins <= kPpvpdMaxRegBins, "box_dist works in a buffer of 12 bins");

// Score threshold as a probability and as its logit ln(0.3 / 0.7). The logit
// is given by its bits: logf(0.3f / 0.7f) in single precision is one step off.
constexpr float kScoreThresh = 0.3f;
constexpr uint32_t kScoreLogitThreshBits = 0xbf58e883u;
// Overlap ratio that removes the lower-scored of two boxes of one class, and
// of two boxes of different classes.
constexpr float kNmsThresh = 0.45f;
constexpr float kCrossClassNmsThresh = 0.9f;

// Distribution weights when every exponential underflowed (all weights are 0,
// so the expected index is 0 whatever the factor).
constexpr float kZeroSumFactor = 100000.0f;

// Class ids of the four score planes; the fourth plane is class 6.
constexpr int32_t kClassIds[4] = {1, 2, 3, 6};
constexpr int32_t kSuppressed = -1;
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

BoundingBox bounding_box_of(const ResultPPVPD &r) { return BoundingBox{r.x1, r.x2, r.y1, r.y2}; }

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

// ---------------------------------------------------------------------------
// Work memory of sorting and suppression
//
// init() allocates one block: the candidate table of num_boxes records, then
// the work area below for tables of up to that many records. A frame thus
// allocates nothing. The sort is a static member, so it reaches its buffer
// through the module: the last post-processor that was set up or ran a frame
// lends it.

// The suppression grid: at most this many cells across and down.
constexpr int kGridMaxSide = 64;
constexpr int kGridMaxCells = kGridMaxSide * kGridMaxSide;
// A cell side is this multiple of the mean candidate side: a typical
// candidate covers up to two cells each way.
constexpr double kCellPerMeanSide = 1.0;
// Cell entries prepared per candidate; when a frame needs more, the grid is
// made coarser until they fit.
constexpr int kEntriesPerRecord = 6;
// A candidate that covers more cells is tested against everything instead.
constexpr int kMaxCellsPerRecord = 36;

enum RecordKind : uint8_t {
  kInert,    // can take part in no overlap (see Suppression below)
  kBoxable,  // finite, positive extent: goes into the grid unless it covers too much
  kGridded,  // in the grid's cells
  kWide,     // tested against every record
};

struct CellRange {
  uint8_t x1, x2, y1, y2;  // first and last cell across and down, inclusive
};

// One record's place in one cell's list; the lists run in ascending record
// order.
struct Entry {
  int32_t record;
  int32_t next;  // -1 at the end
};

struct WorkArea {
  const Kv_PPVPD *owner;  // checks that the area belongs to the object asking
  int32_t capacity;       // records it serves
  ResultPPVPD *merge;     // capacity records
  int32_t *cell_head;     // kGridMaxCells: first entry of each cell, -1 if none
  Entry *entries;         // kEntriesPerRecord * capacity
  int32_t *wide;          // capacity
  CellRange *range;       // capacity
  uint8_t *kind;          // capacity
};

constexpr std::size_t align_up(std::size_t bytes) { return (bytes + 7u) & ~std::size_t{7u}; }

std::size_t table_bytes(int32_t capacity) {
  return align_up(static_cast<std::size_t>(capacity) * sizeof(ResultPPVPD));
}

std::size_t work_bytes(int32_t capacity) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  return align_up(sizeof(WorkArea)) + align_up(n * sizeof(ResultPPVPD)) +
         align_up(kGridMaxCells * sizeof(int32_t)) + align_up(kEntriesPerRecord * n * sizeof(Entry)) + align_up(n * sizeof(int32_t)) +
         align_up(n * sizeof(CellRange)) + align_up(n);
}

// Lays the work area out behind the table of a freshly allocated block.
void lay_out_work(void *block, int32_t capacity, const Kv_PPVPD *owner) {
  const std::size_t n = static_cast<std::size_t>(capacity);
  char *p = static_cast<char *>(block) + table_bytes(capacity);
  WorkArea *w = reinterpret_cast<WorkArea *>(p);
  p += align_up(sizeof(WorkArea));
  w->owner = owner;
  w->capacity = capacity;
  w->merge = reinterpret_cast<ResultPPVPD *>(p);
  p += align_up(n * sizeof(ResultPPVPD));
  w->cell_head = reinterpret_cast<int32_t *>(p);
  p += align_up(kGridMaxCells * sizeof(int32_t));
  w->entries = reinterpret_cast<Entry *>(p);
  p += align_up(kEntriesPerRecord * n * sizeof(Entry));
  w->wide = reinterpret_cast<int32_t *>(p);
  p += align_up(n * sizeof(int32_t));
  w->range = reinterpret_cast<CellRange *>(p);
  p += align_up(n * sizeof(CellRange));
  w->kind = reinterpret_cast<uint8_t *>(p);
}

// The work area of an object that init() set up, if it serves count records.
WorkArea *work_of(const Kv_PPVPD &k, int count) {
  if (k.results == nullptr || k.num_boxes <= 0) return nullptr;
  WorkArea *w = reinterpret_cast<WorkArea *>(reinterpret_cast<char *>(k.results) + table_bytes(k.num_boxes));
  if (w->owner != &k || count > w->capacity) return nullptr;
  return w;
}

// The merge buffer the static sort uses, and how many records it holds.
ResultPPVPD *g_merge_buffer = nullptr;
int32_t g_merge_capacity = 0;
const Kv_PPVPD *g_merge_owner = nullptr;

void lend_merge_buffer(const Kv_PPVPD &k) {
  WorkArea *w = work_of(k, 0);
  if (w == nullptr) return;
  g_merge_buffer = w->merge;
  g_merge_capacity = w->capacity;
  g_merge_owner = &k;
}

void take_back_merge_buffer(const Kv_PPVPD &k) {
  if (g_merge_owner != &k) return;
  g_merge_buffer = nullptr;
  g_merge_capacity = 0;
  g_merge_owner = nullptr;
}

// ---------------------------------------------------------------------------
// Sorting: the C library's merge sort, step for step

bool in_order(const ResultPPVPD *a, const ResultPPVPD *b) { return Kv_PPVPD::qsortCmpFunc(a, b) <= 0; }

// Top-down, the first half n / 2 records long, ties taken from the first
// half: glibc's qsort whenever it gets its buffer. Making the same
// comparisons in the same order, it gives the same order even for a
// comparison that is no ordering (NaN scores).
void merge_sort(ResultPPVPD *b, std::size_t n, ResultPPVPD *tmp) {
  if (n <= 1) return;
  std::size_t n1 = n / 2, n2 = n - n1;
  ResultPPVPD *b1 = b, *b2 = b + n1;
  merge_sort(b1, n1, tmp);
  merge_sort(b2, n2, tmp);
  ResultPPVPD *t = tmp;
  while (n1 > 0 && n2 > 0) {
    if (in_order(b1, b2)) {
      *t++ = *b1++;
      --n1;
    } else {
      *t++ = *b2++;
      --n2;
    }
  }
  if (n1 > 0) std::memcpy(t, b1, n1 * sizeof(ResultPPVPD));
  std::memcpy(b, tmp, (n - n2) * sizeof(ResultPPVPD));
}

// The same comparisons without a buffer: a record taken from the second half
// is rotated in front of what is left of the first. Quadratic moves; only for
// tables larger than any set-up prepared for.
void merge_sort_in_place(ResultPPVPD *b, std::size_t n) {
  if (n <= 1) return;
  std::size_t n1 = n / 2, n2 = n - n1;
  ResultPPVPD *b1 = b, *b2 = b + n1;
  merge_sort_in_place(b1, n1);
  merge_sort_in_place(b2, n2);
  while (n1 > 0 && n2 > 0) {
    if (in_order(b1, b2)) {
      ++b1;
      --n1;
    } else {
      const ResultPPVPD taken = *b2;
      std::memmove(b1 + 1, b1, n1 * sizeof(ResultPPVPD));
      *b1++ = taken;
      ++b2;
      --n2;
    }
  }
}

// ---------------------------------------------------------------------------
// Suppression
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
long assign_cells(const ResultPPVPD *table, int count, const Grid &grid, WorkArea &w) {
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
void fill_cells(int count, const Grid &grid, WorkArea &w) {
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
  Settler(ResultPPVPD *table, float nms_thresh, float cross_thresh, const Grid &grid, const WorkArea &w,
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
  const WorkArea &w_;
  int wide_count_;
};

void suppress_with_grid(ResultPPVPD *table, int count, float nms_thresh, float cross_thresh, float width,
                        float height, WorkArea &w) {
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
  take_back_merge_buffer(*this);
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
  const std::size_t block = bytes > 0 ? table_bytes(num_boxes) + work_bytes(num_boxes) : result_size;
  results = static_cast<ResultPPVPD *>(ppvpd_malloc(block));
  if (results == nullptr) return -1;
  if (bytes > 0) {
    lay_out_work(results, num_boxes, this);
    lend_merge_buffer(*this);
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
// Sorting, suppression and finishing

int Kv_PPVPD::PostProc(float **tensors, ResultPPVPD *table) {
  box_count = 0;
  lend_merge_buffer(*this);
  for (int l = 0; l < num_levels; ++l) extractTopBoxes(tensors, table + box_count, l);
  qsortBox(table, box_count);
  applyNMSFast(table, box_count);
  const int kept = delSuppressionBox(table, box_count);
  correctBox(table, kept);
  return kept;
}

// Stable, in the order glibc's qsort gives, and without allocating: the
// merge buffer comes from set-up.
void Kv_PPVPD::qsortBox(ResultPPVPD *table, int count) {
  if (count <= 1) return;
  const std::size_t n = static_cast<std::size_t>(count);
  if (g_merge_buffer != nullptr && count <= g_merge_capacity)
    merge_sort(table, n, g_merge_buffer);
  else
    merge_sort_in_place(table, n);
}

int Kv_PPVPD::qsortCmpFunc(const void *a, const void *b) {
  const float sa = static_cast<const ResultPPVPD *>(a)->score;
  const float sb = static_cast<const ResultPPVPD *>(b)->score;
  if (sa == sb) return 0;
  return sa < sb ? 1 : -1;
}

// The marks of the pair loop over every pair once, marked records included
// (a suppressed record i carries class -1 and so still removes any record it
// covers by the cross-class ratio), computed on the grid where set-up
// prepared for the table and by the pair loop itself otherwise.
void Kv_PPVPD::applyNMSFast(ResultPPVPD *table, int count) const {
  if (count < 2) return;
  WorkArea *work = work_of(*this, count);
  if (work == nullptr) {
    suppress_all_pairs(table, count, nms_thresh, kCrossClassNmsThresh);
    return;
  }
  suppress_with_grid(table, count, nms_thresh, kCrossClassNmsThresh, input_side(inv_width),
                     input_side(inv_height), *work);
}

float Kv_PPVPD::overlap(float a1, float a2, float b1, float b2) { return common_length(a1, a2, b1, b2); }

float Kv_PPVPD::box_intersection(BoundingBox a, BoundingBox b) { return intersection_of(a, b); }

bool Kv_PPVPD::box_iou_yolo(BoundingBox a, BoundingBox b, float thresh) { return reaches_ratio(a, b, thresh); }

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
