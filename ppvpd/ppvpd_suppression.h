/* SPDX-License-Identifier: BSD-3-Clause */
/* Suppression of overlapping candidates (Kv_PPVPD::applyNMSFast): the marks
 * of the pair loop over every pair, computed on a grid of cells in work
 * memory that set-up prepared, or by the pair loop itself without it. */
#ifndef PPVPD_SUPPRESSION_H
#define PPVPD_SUPPRESSION_H

#include <cstddef>
#include <cstdint>

#include "tavimor_ppvpd_lib.h"

namespace ppvpd {

/* The suppression grid: at most this many cells across and down. */
constexpr int kGridMaxSide = 64;
constexpr int kGridMaxCells = kGridMaxSide * kGridMaxSide;
/* Cell entries prepared per candidate; when a frame needs more, the grid is
 * made coarser until they fit. */
constexpr int kEntriesPerRecord = 6;

struct CellRange {
  uint8_t x1, x2, y1, y2; /* first and last cell across and down, inclusive */
};

/* One record's place in one cell's list; the lists run in ascending record order. */
struct Entry {
  int32_t record;
  int32_t next; /* -1 at the end */
};

/* Work memory of the grid for tables of up to `capacity` records. */
struct SuppressionWork {
  int32_t capacity;
  int32_t *cell_head; /* kGridMaxCells: first entry of each cell, -1 if none */
  Entry *entries;     /* kEntriesPerRecord * capacity */
  int32_t *wide;      /* capacity */
  CellRange *range;   /* capacity */
  uint8_t *kind;      /* capacity */
};

/* Bytes of the grid's work memory for `capacity` records, and its layout in
 * a block of that many bytes (8-byte aligned). */
std::size_t suppression_work_bytes(int32_t capacity);
SuppressionWork lay_out_suppression_work(char *memory, int32_t capacity);

/* Marks (class_id -1) what the pair loop over every pair marks: the
 * lower-scored of two records covered by nms_thresh within a class, by
 * cross_thresh across classes, marked records included. The grid form needs
 * work memory for at least `count` records and the input's width and height. */
void suppress_all_pairs(ResultPPVPD *table, int count, float nms_thresh, float cross_thresh);
void suppress_with_grid(ResultPPVPD *table, int count, float nms_thresh, float cross_thresh, float width,
                        float height, const SuppressionWork &w);

}  // namespace ppvpd

#endif /* PPVPD_SUPPRESSION_H */
