// SPDX-License-Identifier: BSD-3-Clause
// The post-processor from the inside: configuration and sizing, decoding,
// suppression, finishing and the caller's record.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "box_encoder.h"
#include "owned_postproc.h"
#include "ppvpd_internal.h"

namespace {

using ppvpd_encoder::DetectorTensors;

// Copies the representation with memcpy, which avoids aliasing trouble. Comparing bits is stricter
// than comparing floats: +0 and -0 compare equal as floats but differ here, and a last-place
// rounding difference shows.
uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float from_bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------
// Object and sizing

TEST(Object, ConfigurationValuesAndBits) {
  const Kv_PPVPD k(416, 544);
  EXPECT_EQ(k.num_levels, 3);
  EXPECT_EQ(k.strides[0], 8);
  EXPECT_EQ(k.strides[1], 16);
  EXPECT_EQ(k.strides[2], 32);
  // The logit threshold belongs to the score threshold: ln(0.3 / 0.7) is about -0.8473, so raw
  // class outputs can be compared without running the logistic on each cell. Change one and the
  // other must follow.
  EXPECT_EQ(bits_of(k.score_thresh), 0x3e99999au);
  EXPECT_EQ(bits_of(k.nms_thresh), 0x3ee66666u);
  EXPECT_EQ(bits_of(k.score_logit_thresh), 0xbf58e883u);
  EXPECT_EQ(k.max_boxes, 2000);
  EXPECT_EQ(k.box_count, 0);
  EXPECT_EQ(k.reg_bins, 12);
  EXPECT_EQ(bits_of(k.inv_width), bits_of(1.0f / 416.0f));
  EXPECT_EQ(bits_of(k.inv_height), bits_of(1.0f / 544.0f));
  // No table before init.
  EXPECT_EQ(k.results, nullptr);
  EXPECT_EQ(k.num_boxes, 0);
  EXPECT_EQ(k.result_size, 0);
}

TEST(Object, FieldsInDeclaredOrder) {
  const Kv_PPVPD k(64, 64);
  const void *order[] = {&k.num_boxes,  &k.results,     &k.result_size,        &k.num_levels,
                         &k.inv_width,  &k.inv_height,  &k.grid,               &k.grid_cells,
                         &k.strides,    &k.score_thresh, &k.nms_thresh,        &k.score_logit_thresh,
                         &k.max_boxes,  &k.box_count,   &k.reg_bins};
  // Neighbouring addresses are compared pair by pair, so the chain proves the whole order, and a
  // moved field fails at the index printed.
  for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
    EXPECT_LT(static_cast<const char *>(order[i - 1]), static_cast<const char *>(order[i])) << i;
  EXPECT_EQ(sizeof(Kv_PPVPD::GridSize), 8u);
  EXPECT_EQ(sizeof(PPVD_TOP), sizeof(void *));  // the virtual table pointer only
}

// Expected sizes for one input. The three array entries stand for strides 8, 16 and 32 in that
// order.
struct Sizing {
  int width, height;
  int columns[3], rows[3], cells[3];
  int capacity;
};

// Columns and rows are integer quotients, so a partial cell at the edge is dropped: 100 x 60 gives
// 12 x 7, 6 x 3 and 3 x 1 cells, 84 + 18 + 3 = 105 in total. For 416 x 544 the 4641 cells are cut
// to the limit of 2000, and a 7 x 7 input has no cell on any level.
TEST(Object, GridsAndTableCapacity) {
  const Sizing cases[] = {
      {416, 544, {52, 26, 13}, {68, 34, 17}, {3536, 884, 221}, 2000},
      {64, 64, {8, 4, 2}, {8, 4, 2}, {64, 16, 4}, 84},
      {100, 60, {12, 6, 3}, {7, 3, 1}, {84, 18, 3}, 105},
      {7, 7, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0},
  };
  for (const Sizing &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    Owned p(get_ppvpd(c.width, c.height));
    ASSERT_NE(p, nullptr);
    Kv_PPVPD &k = kv(p);
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(k.grid[l].columns, c.columns[l]) << "level " << l;
      EXPECT_EQ(k.grid[l].rows, c.rows[l]) << "level " << l;
      EXPECT_EQ(k.grid_cells[l], c.cells[l]) << "level " << l;
    }
    EXPECT_EQ(p->getNumAllBoxes(), c.capacity);
    // The constructor leaves 2000 here; getNumAllBoxes lowers it to the capacity it returns, 84
    // for a 64 x 64 input. Because the call writes the limit it also depends on, it is repeated to
    // show that the result is stable.
    EXPECT_EQ(k.max_boxes, c.capacity);
    EXPECT_EQ(p->getNumAllBoxes(), c.capacity);  // a second call agrees

    ASSERT_EQ(p->init(), 0);
    // One record is four edges, a score and a class number, six values of four bytes.
    EXPECT_EQ(k.result_size, 24);
    EXPECT_EQ(k.num_boxes, c.capacity);
    EXPECT_EQ(k.max_boxes, c.capacity);
    // Holds for the 7 x 7 input too: a capacity of zero is not an error, and init still leaves a
    // table pointer that is not null.
    EXPECT_NE(k.results, nullptr);
  }
}

TEST(Object, CapacityCountsOnlyTheLevelsInUse) {
  Kv_PPVPD k(100, 60);
  // The grids were computed for three levels by the constructor; lowering the level count
  // afterwards changes just how many of them are summed.
  k.num_levels = 2;
  EXPECT_EQ(k.getNumAllBoxes(), 84 + 18);
  k.num_levels = 0;
  EXPECT_EQ(k.getNumAllBoxes(), 0);
}

// Stands in for the allocator behind ppvpd_malloc and fails for any size.
void *no_memory(std::size_t) { return nullptr; }

TEST(Object, InitReportsATableThatCannotBeAllocated) {
  // The object has to exist before the hook is swapped, since get_ppvpd allocates through the same
  // pointer and would return null as well.
  Owned p(get_ppvpd(416, 544));
  ASSERT_NE(p, nullptr);
  void *(*const saved)(std::size_t) = ppvpd_malloc;
  ppvpd_malloc = no_memory;
  EXPECT_EQ(p->init(), -1);
  EXPECT_EQ(get_ppvpd(416, 544), nullptr);  // nor the object itself
  // Restored before the test ends, because the pointer is global and later tests allocate through
  // it. The checks in between are EXPECT and not ASSERT, so a failure can't return early and skip
  // this line.
  ppvpd_malloc = saved;
  EXPECT_EQ(kv(p).results, nullptr);
}

// The interface's four slots in their order, called the way a host that only
// knows the virtual table calls them.
TEST(Object, VirtualSlotOrder) {
  Owned p(get_ppvpd(64, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_NE(dynamic_cast<Kv_PPVPD *>(p.get()), nullptr);
  // Reads the table pointer from the start of the object and then calls the entries as plain
  // functions with the object as first argument. This relies on the platform's C++ ABI placing the
  // pointer first and passing the object that way.
  void *const *slots = *reinterpret_cast<void *const *const *>(p.get());
  auto slot0 = reinterpret_cast<int (*)(PPVD_TOP *)>(slots[0]);
  auto slot1 = reinterpret_cast<int (*)(PPVD_TOP *, float **)>(slots[1]);
  auto slot2 = reinterpret_cast<int (*)(PPVD_TOP *)>(slots[2]);
  auto slot3 = reinterpret_cast<int (*)(PPVD_TOP *, int, int, int, _PPVD_RESULT *)>(slots[3]);

  EXPECT_EQ(slot0(p.get()), 84);  // getNumAllBoxes
  // Slot 2 has to run before slot 1: decoding writes its candidates into the table that init
  // allocates.
  ASSERT_EQ(slot2(p.get()), 0);   // init
  EXPECT_NE(kv(p).results, nullptr);

  DetectorTensors t(64, 64);
  ASSERT_TRUE(t.encode({8, 8, 24, 40, 2, 1.0f, 0}));
  EXPECT_EQ(slot1(p.get(), t.table()), 1);  // PostProc

  _PPVD_RESULT out{};
  EXPECT_EQ(slot3(p.get(), 0, 64, 64, &out), 0);  // get_ppvd_result
  EXPECT_EQ(out.class_id, 2);
}

// ---------------------------------------------------------------------------
// Decoding

// The softmax expectation in double with the maximum subtracted: NaN bins
// weigh nothing, +inf bins share all weight, nothing left gives 0.
double reference_distance(const float (&v)[12]) {
  int infinite = 0;
  double inf_sum = 0, top = -INFINITY;
  for (int b = 0; b < 12; ++b) {
    // Infinite bins are averaged apart because inf - inf below would be NaN. With +inf in bins 1
    // and 8 the result is (1 + 8) / 2 = 4.5, and finite bins count for nothing.
    if (v[b] == kInf) ++infinite, inf_sum += b;
    // A comparison with NaN is false, so a NaN bin can't become the maximum. If top is still -inf
    // after the loop, no bin has weight, and the early return of 0 avoids dividing 0 by 0.
    if (v[b] > top) top = v[b];
  }
  if (infinite > 0) return inf_sum / infinite;
  if (top == -INFINITY) return 0;
  double sum = 0, weighted = 0;
  for (int b = 0; b < 12; ++b) {
    if (std::isnan(v[b])) continue;
    // With the maximum subtracted the largest weight is exactly 1, so a bin of 100 can't overflow
    // and twelve bins of -100 don't vanish; the sum is at least 1.
    const double w = std::exp(static_cast<double>(v[b]) - top);
    sum += w;
    weighted += w * b;
  }
  return weighted / sum;
}

// The distance as the decoder works it out when the sum is usable: raw expf,
// sum in ascending order, one reciprocal, products rounded before the index.
float written_distance(const float (&v)[12]) {
  float e[12], sum = 0.0f;
  // The order of additions matters: float addition is not associative, and the result is compared
  // bit for bit with the decoder's.
  for (int b = 0; b < 12; ++b) sum += (e[b] = std::exp(v[b]));
  const float f = 1.0f / sum;
  float d = 0.0f;
  for (int b = 0; b < 12; ++b) {
    // Dividing e[b] by the sum directly, or multiplying by the index first, could round
    // differently in the last bit.
    const float w = e[b] * f;
    d += w * static_cast<float>(b);
  }
  return d;
}

struct DistCase {
  const char *name;
  float v[12];
};

TEST(Decoding, BoxDistIsTheExpectedBinAndAlwaysFinite) {
  const DistCase cases[] = {
      {"flat", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"dominated by bin 3", {0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"tiny sum, all -100", {-100, -100, -100, -100, -100, -100, -100, -100, -100, -100, -100, -100}},
      {"tiny sum, -100 and -101", {-100, -101, -100, -101, -100, -101, -100, -101, -100, -101, -100, -101}},
      {"one exponential overflows", {0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}},
      {"two overflow equally", {0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 0, 0}},
      {"two +inf share", {0, kInf, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0}},
      {"+inf and +inf", {0, kInf, 0, 0, 0, 0, 0, 0, kInf, 0, 0, 0}},
      {"NaN weighs nothing", {kNaN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"all NaN", {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
      {"-inf and NaN", {-kInf, kNaN, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf, -kInf}},
  };
  const Kv_PPVPD k(64, 64);
  // Bin b of the side under test sits at index 3 * b. The gaps hold 1234, whose exponential
  // overflows, so a decoder that ignored the step would read it and miss the expected distance.
  constexpr int kStep = 3;  // bins of one side lie one plane apart
  for (const DistCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> planes(12 * kStep, 1234.0f);
    for (int b = 0; b < 12; ++b) planes[b * kStep] = c.v[b];
    const float d = k.box_dist(planes.data(), kStep);
    // Checked ahead of the comparison because the distance goes straight into box edges, where a
    // NaN or infinity would spread to sorting and overlap.
    ASSERT_TRUE(std::isfinite(d));
    EXPECT_NEAR(d, reference_distance(c.v), 2e-6);
  }
  std::vector<float> flat(12, 0.0f);
  // Equal weights give the mean of the bins 0 to 11, 66 / 12 = 5.5, and it must come out exact
  // because other tests derive edges from it.
  EXPECT_EQ(k.box_dist(flat.data(), 1), 5.5f);
  // Every exponential underflows to exactly 0: the edge lies on the cell centre.
  std::vector<float> gone(12, -200.0f);
  // reference_distance is not used here, as it would answer 5.5: subtracting the maximum makes all
  // bins equal again. The decoder gives 0 once the float exponentials are truly zero, whereas at
  // -100 they are still subnormal and the cases above expect the mean.
  EXPECT_EQ(k.box_dist(gone.data(), 1), 0.0f);
}

TEST(Decoding, BoxDistKeepsTheWrittenArithmeticWhenTheSumIsUsable) {
  const float cases[][12] = {
      {0.3f, -1.2f, 2.5f, 0.0f, -7.75f, 3.1f, 1.0f, -0.5f, 4.2f, -2.0f, 0.9f, 0.05f},
      {-80, -81, -79.5f, -85, -80, -80, -83, -80.25f, -82, -84, -80, -87},  // small but usable sum
      {88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 80},                               // large but finite
  };
  const Kv_PPVPD k(64, 64);
  for (const auto &v : cases) {
    // The rows are contiguous here, so the step is 1. Sums near e^-80 and e^88 both lie within the
    // normal float range, and the decoder must not switch to its special handling for them.
    std::vector<float> p(v, v + 12);
    EXPECT_EQ(bits_of(k.box_dist(p.data(), 1)), bits_of(written_distance(v)));
  }
}

// A 64 x 64 input: levels of 8 x 8, 4 x 4 and 2 x 2 cells.
class Level0Cell : public testing::Test {
 protected:
  Level0Cell() : p_(make_ready(64, 64)), k_(kv(p_)), t_(64, 64) {}

  // Decodes level 0 alone and returns what was stored.
  std::vector<ResultPPVPD> decode_level0() {
    // extractTopBoxes continues from the current count, so without this reset a second decode in
    // the same test would add to the first.
    k_.box_count = 0;
    k_.extractTopBoxes(t_.table(), k_.results, 0);
    // Returns a copy, so the result stays valid when the table is decoded into again.
    return std::vector<ResultPPVPD>(k_.results, k_.results + k_.box_count);
  }

  // Declared before k_, because members are initialised in declaration order and k_ is a reference
  // to the object that p_ owns.
  Owned p_;
  Kv_PPVPD &k_;
  DetectorTensors t_;
};

TEST_F(Level0Cell, ThresholdIsStrictAtItsExactBits) {
  // Cell 5 holds the threshold itself and must fail; cell 6 holds the next float above it and must
  // pass. The stored score is still the raw logit at this stage.
  const float thresh = from_bits(0xbf58e883u);
  t_.class_logit(0, 5, 0) = thresh;
  t_.class_logit(0, 6, 0) = std::nextafter(thresh, kInf);
  const std::vector<ResultPPVPD> got = decode_level0();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].score, std::nextafter(thresh, kInf));
  // A flat distribution puts both edges 5.5 bins from the centre, so they cancel in the sum: 2 * 8
  // * 6.5 = 104, whatever the distance.
  EXPECT_EQ(got[0].x1 + got[0].x2, 2 * 8 * 6.5f);  // cell 6: column 6, row 0
}

// Planes 0 to 3 stand for classes 1, 2, 3 and 6. A later plane must be strictly greater to win, so
// a tie such as 0, 1, 1, 0 goes to plane 1, class 2.
TEST_F(Level0Cell, ClassIsTheFirstPlaneHoldingTheBestLogit) {
  struct Case {
    float z[4];
    int class_id;
  };
  const Case cases[] = {
      {{0.0f, 1.0f, 1.0f, 0.0f}, 2},  {{1.0f, 1.0f, 1.0f, 1.0f}, 1},
      {{0.0f, 0.0f, 0.0f, 1.0f}, 6},  {{0.0f, 0.0f, 1.0f, 0.0f}, 3},
      {{2.0f, -1.0f, 2.0f, 2.0f}, 1}, {{-5.0f, -5.0f, -5.0f, 0.5f}, 6},
      {{-5.0f, 0.25f, -5.0f, 0.25f}, 2},
  };
  for (const Case &c : cases) {
    // All four planes are rewritten for each case, as a value left from the previous one could
    // win.
    for (int plane = 0; plane < 4; ++plane) t_.class_logit(0, 0, plane) = c.z[plane];
    const std::vector<ResultPPVPD> got = decode_level0();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].class_id, c.class_id) << c.z[0] << " " << c.z[1] << " " << c.z[2] << " " << c.z[3];
    float best = c.z[0];
    for (float z : c.z) best = std::max(best, z);
    EXPECT_EQ(got[0].score, best);
  }
}

TEST_F(Level0Cell, SidesMapToEdgesAroundTheCellCentre) {
  // Cell at column 3, row 5 (centre 28, 44): left 1, top 2, right 3, bottom 4 bins.
  const int k = 5 * 8 + 3;
  // Plane 1 is class 2; its logit of 0.5 makes this cell a candidate.
  t_.class_logit(0, k, 1) = 0.5f;
  const float want[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  for (int side = 0; side < 4; ++side) {
    // e^-200 is zero in single precision, so the one bin set to 0 carries the whole weight and the
    // distance is exactly its index.
    for (int b = 0; b < 12; ++b) t_.side_bin(0, k, side, b) = -200.0f;
    t_.side_bin(0, k, side, static_cast<int>(want[side])) = 0.0f;
  }
  const std::vector<ResultPPVPD> got = decode_level0();
  ASSERT_EQ(got.size(), 1u);
  // In pixels the edges are 8 * 2.5 = 20, 8 * 3.5 = 28, 8 * 6.5 = 52 and 8 * 9.5 = 76. Left and
  // top are subtracted from the centre, right and bottom added.
  EXPECT_EQ(got[0].x1, 8 * (3.5f - 1.0f));
  EXPECT_EQ(got[0].y1, 8 * (5.5f - 2.0f));
  EXPECT_EQ(got[0].x2, 8 * (3.5f + 3.0f));
  EXPECT_EQ(got[0].y2, 8 * (5.5f + 4.0f));
  EXPECT_EQ(got[0].class_id, 2);
}

TEST(Decoding, FlatCellZeroOfLevel0SpansMinus40To48AndFinishesClipped) {
  Owned p = make_ready(416, 544);
  Kv_PPVPD &k = kv(p);
  DetectorTensors t(416, 544);  // all distribution values 0
  t.class_logit(0, 0, 0) = 0.0f;
  k.box_count = 0;
  k.extractTopBoxes(t.table(), k.results, 0);
  ASSERT_EQ(k.box_count, 1);
  // A reference into the table, not a copy: after PostProc below, the same r shows the finished
  // record in slot 0.
  const ResultPPVPD &r = k.results[0];
  // The centre is at 0.5 cells and the distance is 5.5, so the edges are 8 * (0.5 - 5.5) = -40 and
  // 8 * (0.5 + 5.5) = 48. Decoding does not clip; negative edges survive until the finishing step.
  EXPECT_EQ(r.x1, -40.0f);
  EXPECT_EQ(r.y1, -40.0f);
  EXPECT_EQ(r.x2, 48.0f);
  EXPECT_EQ(r.y2, 48.0f);

  ASSERT_EQ(p->PostProc(t.table()), 1);
  EXPECT_EQ(r.x1, 0.0f);
  EXPECT_EQ(r.y1, 0.0f);
  EXPECT_EQ(r.x2, 48.0f * (1.0f / 416.0f));  // multiplied by the reciprocal, ~0.1153846
  EXPECT_EQ(r.y2, 48.0f * (1.0f / 544.0f));  // ~0.0882353
  EXPECT_EQ(r.score, 0.5f);
  EXPECT_EQ(r.class_id, 1);
}

// Centre of a decoded box with a flat distribution: the centre of its cell.
void expect_cell(const ResultPPVPD &r, int stride, int column, int row) {
  EXPECT_EQ((r.x1 + r.x2) * 0.5f, stride * (column + 0.5f));
  EXPECT_EQ((r.y1 + r.y2) * 0.5f, stride * (row + 0.5f));
}

TEST(Decoding, CandidateLimitKeepsTheFirstInLevelRowColumnOrder) {
  Owned p = make_ready(64, 64);
  Kv_PPVPD &k = kv(p);
  DetectorTensors t(64, 64);
  t.fill(1.0f, 2.0f);  // every one of the 84 cells passes
  // Set after make_ready, because sizing the table writes this field. The table itself keeps room
  // for 84 records, so slot 70 can still be inspected.
  k.max_boxes = 70;
  const ResultPPVPD sentinel{1, 2, 3, 4, 5, 77};
  for (int i = 0; i < k.num_boxes; ++i) k.results[i] = sentinel;

  k.box_count = 0;
  // The destination is advanced by hand while the shared count moves inside the method, so both
  // must describe the same next free slot.
  for (int l = 0; l < 3; ++l) k.extractTopBoxes(t.table(), k.results + k.box_count, l);
  ASSERT_EQ(k.box_count, 70);
  expect_cell(k.results[0], 8, 0, 0);
  expect_cell(k.results[9], 8, 1, 1);
  expect_cell(k.results[63], 8, 7, 7);
  expect_cell(k.results[64], 16, 0, 0);  // level 1 goes on where level 0 ended
  // Slot 69 is the sixth cell of level 1: index 5 in a grid four columns wide is column 1, row 1.
  expect_cell(k.results[69], 16, 1, 1);
  EXPECT_EQ(k.results[70].class_id, 77);  // nothing beyond the limit
}

TEST(Decoding, TwoThousandFromLevel0LeaveNothingForTheCoarserLevels) {
  Owned p = make_ready(416, 544);
  Kv_PPVPD &k = kv(p);
  DetectorTensors t(416, 544);
  t.fill(1.0f, 1.0f);
  k.box_count = 0;
  k.extractTopBoxes(t.table(), k.results, 0);
  ASSERT_EQ(k.box_count, 2000);
  // The pointer is now one past the end of a 2000-record table. That is harmless only because a
  // full count makes the call return without writing.
  k.extractTopBoxes(t.table(), k.results + k.box_count, 1);
  k.extractTopBoxes(t.table(), k.results + k.box_count, 2);
  EXPECT_EQ(k.box_count, 2000);
  // Level 0 has 3536 cells, so the limit falls inside it: index 1999 is column 23, row 38, as 38 *
  // 52 + 23 = 1999.
  expect_cell(k.results[1999], 8, 1999 % 52, 1999 / 52);
}

// ---------------------------------------------------------------------------
// Sorting, suppression, compaction

TEST(Suppression, SortIsByDescendingScore) {
  ResultPPVPD a{0, 0, 1, 1, 1.0f, 1}, b{0, 0, 1, 1, 2.0f, 1};
  // A positive result puts the first argument later, which is how the lower score moves towards
  // the end.
  EXPECT_EQ(Kv_PPVPD::qsortCmpFunc(&a, &b), 1);
  EXPECT_EQ(Kv_PPVPD::qsortCmpFunc(&b, &a), -1);
  EXPECT_EQ(Kv_PPVPD::qsortCmpFunc(&a, &a), 0);

  const float scores[] = {0.5f, 2.0f, -0.3f, 1.0f, 3.0f, -0.8f};
  ResultPPVPD table[6];
  // x1 carries the original index, so the test can tell whether the other fields moved along with
  // the score.
  for (int i = 0; i < 6; ++i) table[i] = {static_cast<float>(i), 0, 10, 10, scores[i], 1};
  Kv_PPVPD::qsortBox(table, 6);
  const float want[] = {3.0f, 2.0f, 1.0f, 0.5f, -0.3f, -0.8f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(table[i].score, want[i]) << i;
  EXPECT_EQ(table[0].x1, 4.0f);  // records move whole
}

TEST(Suppression, OverlapAndIntersection) {
  // The smaller end minus the larger start: min(10, 20) - max(0, 5) = 5. Disjoint ranges give a
  // negative length, so box_intersection has to check each axis before multiplying; two negatives
  // would otherwise make a positive area.
  EXPECT_EQ(Kv_PPVPD::overlap(0, 10, 5, 20), 5.0f);
  EXPECT_EQ(Kv_PPVPD::overlap(0, 10, 10, 20), 0.0f);   // touching
  EXPECT_EQ(Kv_PPVPD::overlap(0, 10, 12, 20), -2.0f);  // disjoint
  // BoundingBox is x1, x2, y1, y2.
  EXPECT_EQ(Kv_PPVPD::box_intersection({0, 10, 0, 20}, {5, 15, 10, 30}), 50.0f);
  EXPECT_EQ(Kv_PPVPD::box_intersection({0, 10, 0, 20}, {12, 15, 0, 20}), 0.0f);
  EXPECT_EQ(Kv_PPVPD::box_intersection({0, 10, 0, 20}, {0, 10, 25, 30}), 0.0f);
  // No intersection is never an overlap, whatever the threshold.
  EXPECT_FALSE(Kv_PPVPD::box_iou_yolo({0, 10, 0, 10}, {10, 20, 0, 10}, 0.0f));
  // An overlap of 10 in a union of 100 + 110 - 10 = 200 is a ratio of 0.05, enough at threshold 0.
  EXPECT_TRUE(Kv_PPVPD::box_iou_yolo({0, 10, 0, 10}, {9, 20, 0, 10}, 0.0f));
}

// Corners in the order of the result record, x1, y1, x2, y2, unlike BoundingBox, which pairs the
// values by axis.
struct Box {
  float x1, y1, x2, y2;
  int class_id;
};

struct NmsCase {
  const char *name;
  std::vector<Box> boxes;  // in descending score
  std::vector<int> kept;   // indices of the survivors
};

// Boxes of one class are suppressed from a ratio of 0.45, boxes of different classes from 0.9,
// both limits included. A removed box still takes part, but under the cross-class limit, because
// its class is overwritten: a later box of its old class at 120 / 200 = 0.6 stays, while one at
// 200 / 210 = 0.95 goes.
TEST(Suppression, PairRulesAndCompaction) {
  const NmsCase cases[] = {
      {"single", {{0, 0, 10, 10, 1}}, {0}},
      {"same class, ratio 0.5", {{0, 0, 10, 10, 1}, {0, 0, 10, 20, 1}}, {0}},
      {"different classes, ratio 0.5", {{0, 0, 10, 10, 1}, {0, 0, 10, 20, 2}}, {0, 1}},
      {"same class, ratio 0.4", {{0, 0, 10, 10, 1}, {0, 0, 10, 25, 1}}, {0, 1}},
      {"same class, ratio exactly 0.45", {{0, 0, 20, 10, 3}, {0, 0, 9, 10, 3}}, {0}},
      {"identical, different classes", {{0, 0, 10, 10, 6}, {0, 0, 10, 10, 3}}, {0}},
      {"different classes, ratio exactly 0.9", {{0, 0, 10, 10, 1}, {0, 0, 10, 9, 2}}, {0}},
      {"touching", {{0, 0, 10, 10, 1}, {10, 0, 20, 10, 1}}, {0, 1}},
      {"zero width, identical", {{5, 0, 5, 10, 1}, {5, 0, 5, 10, 1}}, {0, 1}},
      {"a removed box still removes",
       {{0, 0, 10, 10, 1}, {0, 0, 10, 20, 1}, {0, 0, 10, 21, 2}},
       {0}},
      {"a removed box no longer removes at 0.45",
       {{0, 0, 10, 10, 1}, {0, 0, 10, 20, 1}, {0, 8, 10, 20, 1}},
       {0, 2}},
      {"survivors keep their order",
       {{0, 0, 10, 10, 1}, {0, 0, 10, 11, 1}, {50, 50, 60, 60, 2}, {0, 0, 11, 10, 1}, {100, 0, 110, 5, 6}},
       {0, 2, 4}},
  };
  const Kv_PPVPD k(416, 544);
  for (const NmsCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ResultPPVPD> table;
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      const Box &b = c.boxes[i];
      // Scores fall with the index, since applyNMSFast expects a sorted table and lets earlier
      // records suppress later ones.
      table.push_back({b.x1, b.y1, b.x2, b.y2, 10.0f - static_cast<float>(i), b.class_id});
    }
    const std::vector<ResultPPVPD> before = table;
    const int n = static_cast<int>(table.size());
    // Suppression only marks records and leaves them in place; delSuppressionBox then closes the
    // gaps and returns the count. Survivors are compared byte for byte with the copy, so neither
    // step may alter them.
    k.applyNMSFast(table.data(), n);
    const int kept = Kv_PPVPD::delSuppressionBox(table.data(), n);
    ASSERT_EQ(kept, static_cast<int>(c.kept.size()));
    for (int i = 0; i < kept; ++i)
      EXPECT_EQ(std::memcmp(&table[i], &before[c.kept[i]], sizeof(ResultPPVPD)), 0) << "survivor " << i;
  }
}

TEST(Suppression, CompactionMovesLiveRecordsForwardAndLeavesTheRest) {
  // A class of -1 marks a suppressed record.
  const int ids[] = {1, -1, 2, -1, -1, 6, 3};
  ResultPPVPD table[7];
  for (int i = 0; i < 7; ++i) table[i] = {static_cast<float>(i), 1, 2, 3, 7.0f - i, ids[i]};
  ResultPPVPD before[7];
  std::memcpy(before, table, sizeof table);
  ASSERT_EQ(Kv_PPVPD::delSuppressionBox(table, 7), 4);
  const int from[] = {0, 2, 5, 6};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::memcmp(&table[i], &before[from[i]], sizeof table[i]), 0) << i;
  // Slots beyond the returned count are not cleared: 5 and 6 still hold live-looking records that
  // were also copied to 2 and 3. Callers must go by the count, not by the class.
  for (int i = 4; i < 7; ++i) EXPECT_EQ(std::memcmp(&table[i], &before[i], sizeof table[i]), 0) << i;
  EXPECT_EQ(Kv_PPVPD::delSuppressionBox(table, 0), 0);
}

// ---------------------------------------------------------------------------
// Finishing

TEST(Finishing, CorrectBoxScalesByTheReciprocalsAndClips) {
  Kv_PPVPD k(416, 544);
  const float iw = 1.0f / 416.0f, ih = 1.0f / 544.0f;
  struct Case {
    ResultPPVPD in, out;
  };
  const Case cases[] = {
      {{-40, -40, 48, 48, 0.0f, 1}, {0, 0, 48 * iw, 48 * ih, 0.5f, 1}},
      {{104, 54.4f, 420, 600, 0.0f, 6}, {104 * iw, 54.4f * ih, 420 * iw, 600 * ih, 0.5f, 6}},
      {{0, 0, 416, 544, 0.0f, 2}, {0, 0, 416 * iw, 544 * ih, 0.5f, 2}},
      {{-0.0f, 3, 200, 544.5f, 3.0f, 3}, {0, 3 * ih, 200 * iw, 544.5f * ih, 0.0f, 3}},
  };
  for (const Case &c : cases) {
    ResultPPVPD r = c.in;
    k.correctBox(&r, 1);
    // Compared by bits so that an edge of -0 is required to come out as +0, which a float
    // comparison would not notice.
    EXPECT_EQ(bits_of(r.x1), bits_of(c.out.x1)) << c.in.x1;
    EXPECT_EQ(bits_of(r.y1), bits_of(c.out.y1)) << c.in.y1;
    // The table lists the unclipped product and the limit is applied here: 420 / 416 is about 1.01
    // and becomes 1.
    EXPECT_EQ(r.x2, c.out.x2 >= 1.0f ? 1.0f : c.out.x2) << c.in.x2;
    EXPECT_EQ(r.y2, c.out.y2 >= 1.0f ? 1.0f : c.out.y2) << c.in.y2;
    EXPECT_EQ(r.score, Kv_PPVPD::logistic_activate(c.in.score));
    EXPECT_EQ(r.class_id, c.out.class_id);
  }
}

// Uses the identity 1 / (1 + e^-x) = tanh(x / 2) / 2 + 1 / 2. For x = 3, tanh(1.5) is about
// 0.90515, half of it 0.45257, and the result 0.95257.
TEST(Finishing, LogisticThroughHalvedTanh) {
  const float thresh = from_bits(0xbf58e883u);
  const float near_cases[] = {3.0f, -3.0f, thresh, 0.7f, 12.0f, -20.0f};
  for (float x : near_cases)
    EXPECT_NEAR(Kv_PPVPD::logistic_activate(x), 1.0 / (1.0 + std::exp(-static_cast<double>(x))), 1.2e-7)
        << x;
  EXPECT_NEAR(Kv_PPVPD::logistic_activate(3.0f), 0.9525741f, 1e-7);
  EXPECT_NEAR(Kv_PPVPD::logistic_activate(thresh), 0.3f, 1e-7);
  // Bit for bit the halved tanh (halving by 0.5 is exact here), not 1 / (1 + e^-x),
  // which differs in the last bit for most of these.
  for (float x : {3.0f, -3.0f, thresh, 1.5f, 2.0f, 4.0f, 5.0f, 12.0f, -20.0f})
    EXPECT_EQ(bits_of(Kv_PPVPD::logistic_activate(x)), bits_of(std::tanh(x * 0.5f) * 0.5f + 0.5f)) << x;
  // Exact ends: tiny logits (subnormal, or below 2^-125) give one half, huge ones 0 or 1.
  const float exact[][2] = {{0.0f, 0.5f},          {1e-42f, 0.5f},  {from_bits(0x00800000u), 0.5f},
                            {-1e-40f, 0.5f},       {100.0f, 1.0f},  {kInf, 1.0f},
                            {-100.0f, 0.0f},       {FLT_MAX, 1.0f}};
  for (const auto &c : exact) EXPECT_EQ(Kv_PPVPD::logistic_activate(c[0]), c[1]) << c[0];
}

// Taking one from the exponent field halves a normal number, 0x3f800000 to 0x3f000000. It breaks
// for the lowest exponent, subnormals, zero and infinity, so those cases need another path and are
// listed here.
TEST(Finishing, Xdiv2fHalvesEveryValue) {
  const uint32_t cases[][2] = {
      {0x00000000u, 0x00000000u},  // +0
      {0x80000000u, 0x80000000u},  // -0 keeps its sign
      {0x3f800000u, 0x3f000000u},  // 1 -> 0.5
      {0xc0400000u, 0xbfc00000u},  // -3 -> -1.5
      {0x7f7fffffu, 0x7effffffu},  // largest finite
      {0x01000000u, 0x00800000u},  // 2^-125, the smallest value the exponent trick halves
      {0x00800000u, 0x00400000u},  // 2^-126 -> subnormal 2^-127
      {0x80800000u, 0x80400000u},  // -2^-126
      {0x00000200u, 0x00000100u},  // a subnormal
      {0x80000200u, 0x80000100u},  // a negative subnormal
      {0x00000001u, 0x00000000u},  // the smallest subnormal rounds to even
      {0x7f800000u, 0x7f800000u},  // +inf
      {0xff800000u, 0xff800000u},  // -inf
  };
  for (const auto &c : cases)
    EXPECT_EQ(bits_of(Kv_PPVPD::xdiv2f(from_bits(c[0]))), c[1]) << std::hex << c[0];
  // NaN is tested apart, since its exact bit pattern need not be preserved.
  EXPECT_TRUE(std::isnan(Kv_PPVPD::xdiv2f(kNaN)));
}

// ---------------------------------------------------------------------------
// The caller's record

struct RecordCase {
  const char *name;
  ResultPPVPD box;
  int width, height;
  // Left, right, top, bottom follow the caller's record, whereas the box above lists x1, y1, x2,
  // y2, so the middle two swap places.
  uint32_t left, right, top, bottom, confidence;
};

// Products are rounded to float before truncation: 0.35f lies just under 0.35, and in double
// 34.9999994 would truncate to 34, but the float product is 35. Converting a negative, NaN or too
// large float to unsigned is undefined in C++, hence the clamping. 4294967040 is the largest float
// below 2^32 and passes unchanged.
TEST(Record, ConversionTruncatesAndSaturates) {
  const RecordCase cases[] = {
      {"1920 x 1080", {0.25f, 0.1f, 0.5f, 0.9f, 0.87f, 3}, 1920, 1080, 480, 960, 108, 972, 87},
      {"0.999 is 99", {0, 0, 1, 1, 0.999f, 1}, 10, 10, 0, 10, 0, 10, 99},
      {"1.0 is 100", {0, 0, 1, 1, 1.0f, 2}, 10, 10, 0, 10, 0, 10, 100},
      {"0.35 is 35 in single precision", {0, 0, 1, 1, 0.35f, 6}, 10, 10, 0, 10, 0, 10, 35},
      {"edges are single-precision products", {0.35f, 0.35f, 0.35f, 0.35f, 0.5f, 2}, 100, 100, 35, 35, 35, 35, 50},
      {"0.5 is 50", {0, 0, 1, 1, 0.5f, 6}, 10, 10, 0, 10, 0, 10, 50},
      {"below zero and NaN give 0", {-0.5f, kNaN, -kInf, 0.0f, -1.0f, 1}, 100, 100, 0, 0, 0, 0, 0},
      {"at or beyond 2^32 saturates",
       {4294967296.0f, 4294967040.0f, kInf, 1e30f, 5e7f, 1}, 1, 1,
       4294967295u, 4294967295u, 4294967040u, 4294967295u, 4294967295u},
  };
  Owned p = make_ready(64, 64);
  for (const RecordCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Written straight into slot 2 without a frame being run, which also shows that the index
    // argument selects the record.
    kv(p).results[2] = c.box;
    _PPVD_RESULT out;
    std::memset(&out, 0xA5, sizeof out);
    EXPECT_EQ(p->get_ppvd_result(2, c.width, c.height, &out), 0);
    EXPECT_EQ(out.left, c.left);
    EXPECT_EQ(out.right, c.right);
    EXPECT_EQ(out.top, c.top);
    EXPECT_EQ(out.bottom, c.bottom);
    EXPECT_EQ(out.confidence, c.confidence);
    EXPECT_EQ(out.class_id, c.box.class_id);
    const auto *bytes = reinterpret_cast<const unsigned char *>(&out);
    // The six fields fill the first 24 bytes; whatever the caller had in the rest of the record
    // must stay.
    for (size_t i = 24; i < sizeof out; ++i) ASSERT_EQ(bytes[i], 0xA5) << "byte " << i;
  }
}

// ---------------------------------------------------------------------------
// The whole pipeline

TEST(Pipeline, NoCandidatesGiveNoBoxes) {
  Owned p = make_ready(416, 544);
  DetectorTensors t(416, 544);
  EXPECT_EQ(p->PostProc(t.table()), 0);
  EXPECT_EQ(kv(p).box_count, 0);
}

TEST(Pipeline, CountIsTheSurvivorsAndBoxCountTheCandidates) {
  Owned p = make_ready(416, 544);
  Kv_PPVPD &k = kv(p);
  DetectorTensors t(416, 544);
  // Three heavily overlapping boxes of class 2, a lone one of class 6.
  ASSERT_TRUE(t.encode({0, 0, 40, 40, 2, 0.5f, 0}));
  // The highest logit is deliberately encoded second. It overlaps each of the other two by 36 x 36
  // = 1296 in a union of 1904, a ratio of 0.68, so it removes both once sorting has put it first.
  ASSERT_TRUE(t.encode({4, 4, 44, 44, 2, 2.0f, 0}));
  ASSERT_TRUE(t.encode({8, 0, 48, 40, 2, 1.0f, 0}));
  ASSERT_TRUE(t.encode({200, 200, 260, 300, 6, 1.5f, 1}));
  ASSERT_EQ(p->PostProc(t.table()), 2);
  // The count of candidates outlives suppression: PostProc returns 2, and callers must read that
  // many records, not box_count.
  EXPECT_EQ(k.box_count, 4);
  EXPECT_EQ(k.results[0].class_id, 2);
  // A tolerance is needed because the edge went through the softmax expectation; the scores below
  // are compared exactly, as the logit is stored unchanged until the logistic.
  EXPECT_NEAR(k.results[0].x1, 4.0f / 416.0f, 1e-6f);  // the best of the three
  EXPECT_EQ(k.results[0].score, Kv_PPVPD::logistic_activate(2.0f));
  EXPECT_EQ(k.results[1].class_id, 6);
  EXPECT_EQ(k.results[1].score, Kv_PPVPD::logistic_activate(1.5f));
  // A second frame starts from an empty table again.
  DetectorTensors empty(416, 544);
  // PostProc has to reset the count itself, since decoding appends; otherwise the four candidates
  // of the previous frame would come back.
  EXPECT_EQ(p->PostProc(empty.table()), 0);
  EXPECT_EQ(k.box_count, 0);
}

}  // namespace
