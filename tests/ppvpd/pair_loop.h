// SPDX-License-Identifier: BSD-3-Clause
// The suppression as first written: every pair once, in order, each record's
// class as it stands when the pair is tested (a marked record carries -1).
// The reference whose marks the library's suppression must equal, and the
// yardstick of its benchmark.
#ifndef NN_TESTS_PPVPD_PAIR_LOOP_H
#define NN_TESTS_PPVPD_PAIR_LOOP_H

#include "tavimor_ppvpd_lib.h"

inline void literal_pair_loop(ResultPPVPD *table, int count, float nms_thresh,
                              float cross_class_thresh = 0.9f) {
  for (int i = 0; i < count - 1; ++i) {
    const BoundingBox a{table[i].x1, table[i].x2, table[i].y1, table[i].y2};
    for (int j = i + 1; j < count; ++j) {
      const BoundingBox b{table[j].x1, table[j].x2, table[j].y1, table[j].y2};
      const float thresh = table[i].class_id == table[j].class_id ? nms_thresh : cross_class_thresh;
      if (Kv_PPVPD::box_iou_yolo(a, b, thresh)) table[j].class_id = -1;
    }
  }
}

#endif  // NN_TESTS_PPVPD_PAIR_LOOP_H
