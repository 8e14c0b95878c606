/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * Post-processor of the detector: decodes the network's three output levels
 * (strides 8, 16 and 32) into candidate boxes of four classes (ids 1, 2, 3
 * and 6), sorts them by score, suppresses overlaps, and finishes the
 * survivors as fractions of the network input with a probability as score.
 *
 * PPVD_TOP is the interface the detector calls drive; Kv_PPVPD is its one
 * implementation. Hosts may reach both through get_ppvpd.
 */
#ifndef TAVIMOR_PPVPD_LIB_H
#define TAVIMOR_PPVPD_LIB_H

#include <cstddef>
#include <cstdint>

#include "DB_PPVPD.h"

/* One candidate box. While decoding: edges in network-input pixels, score the
 * raw class logit. Finished: edges as fractions 0..1 of the input width (x)
 * and height (y), score a probability. class_id -1 marks a suppressed box. */
struct ResultPPVPD {
  float x1;
  float y1;
  float x2;
  float y2;
  float score;
  int32_t class_id;
};
static_assert(sizeof(ResultPPVPD) == 24, "ResultPPVPD is six 32-bit fields");

/* A box as the overlap tests take it: horizontal interval first, then the
 * vertical one (not the field order of ResultPPVPD). */
struct BoundingBox {
  float x1;
  float x2;
  float y1;
  float y2;
};

/* The post-processor interface. The four slots keep this order; there is no
 * virtual destructor, nothing destroys a post-processor through it. */
class PPVPD_API PPVD_TOP {
 public:
  virtual int getNumAllBoxes() = 0;
  virtual int PostProc(float **tensors) = 0;
  virtual int init() = 0;
  virtual int get_ppvd_result(int index, int width, int height, _PPVD_RESULT *out) = 0;

 protected:
  PPVD_TOP();
  ~PPVD_TOP() = default;
};

/* Output levels of the network, and bins of each side's distance distribution. */
constexpr int kPpvpdLevels = 3;
constexpr int kPpvpdMaxRegBins = 12;

class PPVPD_API Kv_PPVPD : public PPVD_TOP {
 public:
  struct GridSize {
    int32_t columns;
    int32_t rows;
  };

  Kv_PPVPD(int width, int height);
  ~Kv_PPVPD();
  Kv_PPVPD(const Kv_PPVPD &) = delete;
  Kv_PPVPD &operator=(const Kv_PPVPD &) = delete;

  int getNumAllBoxes() override;
  int PostProc(float **tensors) override;
  int init() override;
  int get_ppvd_result(int index, int width, int height, _PPVD_RESULT *out) override;
  void Reset();

  /* Candidate decoding, one level at a time. */
  void extractTopBoxes(float **tensors, ResultPPVPD *out, int level);
  float box_dist(const float *bins, int step) const;

  /* Sorting, suppression and finishing. */
  int PostProc(float **tensors, ResultPPVPD *table);
  static void qsortBox(ResultPPVPD *table, int count);
  static int qsortCmpFunc(const void *a, const void *b);
  void applyNMSFast(ResultPPVPD *table, int count) const;
  static float overlap(float a1, float a2, float b1, float b2);
  static float box_intersection(BoundingBox a, BoundingBox b);
  static bool box_iou_yolo(BoundingBox a, BoundingBox b, float thresh);
  static int delSuppressionBox(ResultPPVPD *table, int count);
  void correctBox(ResultPPVPD *table, int count);
  static float logistic_activate(float x);
  static float xdiv2f(float x);

  int32_t num_boxes;
  ResultPPVPD *results;
  int32_t result_size;
  int32_t num_levels;
  float inv_width;
  float inv_height;
  GridSize grid[kPpvpdLevels];
  int32_t grid_cells[kPpvpdLevels];
  int32_t strides[kPpvpdLevels];
  float score_thresh;
  float nms_thresh;
  float score_logit_thresh;
  int32_t max_boxes;
  int32_t box_count;
  int32_t reg_bins;
};

extern "C" {
/* Creates a post-processor for a width x height network input; null when it
 * cannot be made. The caller keeps it for the life of the process. */
PPVPD_API PPVD_TOP *get_ppvpd(int width, int height);
}

#endif /* TAVIMOR_PPVPD_LIB_H */
