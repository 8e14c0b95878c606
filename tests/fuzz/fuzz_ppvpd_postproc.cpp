// SPDX-License-Identifier: BSD-3-Clause
// White-box fuzz target for the post-processor object: a Kv_PPVPD for a
// network input of 1 to 1024 pixels a side, its tensors allocated at exactly
// the size of the object's own grid, and one PostProc on tensors filled from
// the input.
//
// Input: width and height words, then the tensor plan of ppvpd_tensors.h.
//
// Checked: the table capacity is the smaller of 2000 and the cell count; the
// finished count never exceeds the candidates found, nor those the capacity;
// every finished box has a class id of 1, 2, 3 or 6, a probability as score
// that is at least the 0.3 threshold and does not rise from one box to the
// next, and edges clipped as finishing clips them (left and top from below at
// 0, right and bottom from above at 1) with left <= right and top <= bottom,
// which the decoding guarantees by putting those edges on either side of the
// cell centre.
#include <cstdint>

#include "fuzz_input.h"
#include "ppvpd_tensors.h"
#include "ppvpd_internal.h"
#include "tavimor_ppvpd_lib.h"

namespace {

constexpr int kMaxSide = 1024;
constexpr int kMaxCandidates = 2000;
// The probability of the score threshold, less a little for the rounding of
// the logistic function.
constexpr float kMinScore = 0.3f - 1e-5f;

bool valid_class(int32_t id) { return id == 1 || id == 2 || id == 3 || id == 6; }

void check_finished(const Kv_PPVPD &kv, int n) {
  for (int i = 0; i < n; ++i) {
    const ResultPPVPD &r = kv.results[i];
    FUZZ_CHECK(valid_class(r.class_id), "box %d: class %d", i, r.class_id);
    FUZZ_CHECK(r.score >= kMinScore && r.score <= 1.0f, "box %d: score %g", i, r.score);
    FUZZ_CHECK(i == 0 || r.score <= kv.results[i - 1].score, "box %d: score %g after %g", i,
               r.score, kv.results[i - 1].score);
    FUZZ_CHECK(r.x1 >= 0.0f && r.y1 >= 0.0f, "box %d: x1 %g y1 %g", i, r.x1, r.y1);
    FUZZ_CHECK(r.x2 <= 1.0f && r.y2 <= 1.0f, "box %d: x2 %g y2 %g", i, r.x2, r.y2);
    FUZZ_CHECK(r.x1 <= r.x2 && r.y1 <= r.y2, "box %d: (%g, %g)-(%g, %g)", i, r.x1, r.y1, r.x2,
               r.y2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzInput input(data, size);
  const int width = 1 + input.u16() % kMaxSide;
  const int height = 1 + input.u16() % kMaxSide;

  PPVD_TOP *top = get_ppvpd(width, height);
  FUZZ_CHECK(top != nullptr, "get_ppvpd(%d, %d)", width, height);
  Kv_PPVPD &kv = *static_cast<Kv_PPVPD *>(top);
  int cells = 0;
  for (int l = 0; l < kFuzzLevels; ++l) cells += kv.grid_cells[l];
  const int capacity = cells < kMaxCandidates ? cells : kMaxCandidates;

  const int init_rc = top->init();
  FUZZ_CHECK(init_rc == 0 && kv.results != nullptr, "init gave %d", init_rc);
  FUZZ_CHECK(kv.max_boxes == capacity && kv.num_boxes == capacity,
             "%d x %d: capacity %d, max_boxes %d, num_boxes %d", width, height, capacity,
             kv.max_boxes, kv.num_boxes);

  static PpvpdTensors tensors;
  tensors.resize(kv.grid_cells);
  tensors.fill(input);

  const int n = top->PostProc(tensors.table());
  FUZZ_CHECK(n >= 0 && n <= kv.box_count && kv.box_count <= kv.max_boxes,
             "%d x %d: %d finished, %d found, max_boxes %d", width, height, n, kv.box_count,
             kv.max_boxes);
  check_finished(kv, n);
  release_ppvpd(top);
  return 0;
}
