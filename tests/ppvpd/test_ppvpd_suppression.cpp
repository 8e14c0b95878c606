// SPDX-License-Identifier: BSD-3-Clause
// Suppression marks against a slow reference: the pair loop over every pair.
//
// The randomized comparisons print the seed and scene of any table whose
// marks differ; rerun that seed to get the table back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "owned_postproc.h"
#include "pair_loop.h"
#include "ppvpd_internal.h"

namespace {

// Checks the suppression marks that applyNMSFast writes into class_id against literal_pair_loop
// run on a second copy of the same table. same_marks makes both copies, hands the object's own
// nms_thresh to the pair loop and reports the first record that differs. Its input comes from
// TableMaker, which draws seeded random tables in the style a Scene describes, or from hand-made
// cases that also state which records must survive. The tests vary table size, threshold and how
// the object was set up.
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kClassIds[4] = {1, 2, 3, 6};

// Index of the first record whose bytes differ, or -1.
int first_difference(const std::vector<ResultPPVPD> &a, const std::vector<ResultPPVPD> &b) {
  // Compares bytes, because a NaN coordinate is unequal to itself and would be reported even where
  // both tables agree. The loop runs to a.size(), so b must be at least as long.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(ResultPPVPD)) != 0) return static_cast<int>(i);
  return -1;
}

// Marks of k.applyNMSFast against the pair loop on a copy; true when equal.
::testing::AssertionResult same_marks(const Kv_PPVPD &k, const std::vector<ResultPPVPD> &input) {
  std::vector<ResultPPVPD> fast = input, slow = input;
  const int n = static_cast<int>(input.size());
  k.applyNMSFast(fast.data(), n);
  literal_pair_loop(slow.data(), n, k.nms_thresh);
  const int d = first_difference(fast, slow);
  if (d < 0) return ::testing::AssertionSuccess();
  const ResultPPVPD &r = input[static_cast<size_t>(d)];
  return ::testing::AssertionFailure()
         << "record " << d << " of " << n << " (" << r.x1 << ", " << r.y1 << ")-(" << r.x2 << ", " << r.y2
         << ") class " << r.class_id << ": class " << fast[static_cast<size_t>(d)].class_id << ", pair loop "
         << slow[static_cast<size_t>(d)].class_id;
}

// ---------------------------------------------------------------------------
// Random candidate tables

enum class Layout { kUniform, kClustered, kCrowded };

struct Scene {
  const char *name;
  Layout layout;
  bool one_class;
  double odd_fraction;  // records replaced by degenerate, outside or non-finite ones
};

// The random state runs on from one make call to the next, so a table depends on the seed and on
// the calls made before it. Getting a reported table back takes the same sequence of scenes and
// sizes, and reordering kScenes changes the tables.
class TableMaker {
 public:
  explicit TableMaker(uint32_t seed) : rng_(seed) {}

  std::vector<ResultPPVPD> make(const Scene &s, int n) {
    std::vector<ResultPPVPD> t;
    t.reserve(static_cast<size_t>(n));
    const int clusters = 1 + static_cast<int>(uniform(0, 40));
    std::vector<ResultPPVPD> centres;
    // Drawn for every layout, though kUniform does not read them. There is at least one, which
    // centres[0] and the modulo below rely on.
    for (int c = 0; c < clusters; ++c) centres.push_back(box_around(uniform(-20, 440), uniform(-20, 560), 200));
    for (int i = 0; i < n; ++i) {
      ResultPPVPD r;
      switch (s.layout) {
        case Layout::kUniform:
          r = box_around(uniform(-60, 480), uniform(-60, 600), 150);
          break;
        case Layout::kClustered: {
          const ResultPPVPD &c = centres[static_cast<size_t>(rng_() % centres.size())];
          // Each edge moves by at most 12% of the side, so boxes from one centre overlap heavily:
          // a side of 100 ends between 76 and 124 long.
          r = jittered(c, 0.12f);
          break;
        }
        case Layout::kCrowded:
          r = jittered(centres[0], 0.5f);
          break;
      }
      r.class_id = s.one_class ? 1 : kClassIds[rng_() % 4];
      // Comes after the class is set, since make_odd may replace or reuse it, and before the push,
      // so t holds only earlier records to copy from.
      if (uniform(0, 1) < s.odd_fraction) make_odd(r, t);
      t.push_back(r);
    }
    // Descending score, as the sort leaves it; some equal scores.
    for (int i = 0; i < n; ++i) t[static_cast<size_t>(i)].score = static_cast<float>((n - i) / 3);
    return t;
  }

 private:
  float uniform(double lo, double hi) { return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng_)); }

  ResultPPVPD box_around(float cx, float cy, float max_side) {
    const float w = uniform(2, max_side), h = uniform(2, max_side);
    return ResultPPVPD{cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, 0.0f, 1};
  }

  ResultPPVPD jittered(const ResultPPVPD &c, float amount) {
    const float w = c.x2 - c.x1, h = c.y2 - c.y1;
    return ResultPPVPD{c.x1 + uniform(-amount, amount) * w, c.y1 + uniform(-amount, amount) * h,
                       c.x2 + uniform(-amount, amount) * w, c.y2 + uniform(-amount, amount) * h, 0.0f, 1};
  }

  void make_odd(ResultPPVPD &r, const std::vector<ResultPPVPD> &earlier) {
    switch (rng_() % 12) {
      case 0: r.x2 = r.x1; break;                              // zero width
      case 1: std::swap(r.y1, r.y2); break;                    // negative height
      case 2: r.x1 = kNaN; break;
      case 3: r.y2 = kNaN; break;
      case 4: r.x1 = -kInf; break;                             // infinite, positive extent
      case 5: r.y2 = kInf; r.x2 = kInf; break;
      case 6: r = {-1e30f, -1e30f, 1e30f, 1e30f, 0.0f, r.class_id}; break;  // area overflows
      case 7: r = {-1e6f, -1e6f, 1e6f, 1e6f, 0.0f, r.class_id}; break;      // spans everything
      case 8: r.x1 += 2000; r.x2 += 2000; break;              // wholly outside
      case 9:                                                 // a copy of an earlier record
        if (!earlier.empty()) {
          // Saved before r is overwritten: about half the copies keep the class drawn for this
          // record and the rest take the source's, so coinciding boxes meet both within a class
          // and across classes.
          const int cls = r.class_id;
          r = earlier[rng_() % earlier.size()];
          r.class_id = rng_() % 2 ? cls : r.class_id;
        }
        break;
      case 10: r.class_id = -1; break;                        // marked already
      // Gives -1, 0, 1, 6, 7 or 8: the mark itself, two ids that kClassIds also has and three that
      // it lacks.
      case 11: r.class_id = static_cast<int32_t>(rng_() % 3) - 1 + 7 * static_cast<int32_t>(rng_() % 2); break;
    }
  }

  std::mt19937 rng_;
};

const Scene kScenes[] = {
    {"uniform, four classes", Layout::kUniform, false, 0.0},
    {"uniform, one class", Layout::kUniform, true, 0.0},
    {"clustered, four classes", Layout::kClustered, false, 0.0},
    {"clustered, one class", Layout::kClustered, true, 0.0},
    {"crowded, four classes", Layout::kCrowded, false, 0.0},
    {"crowded, one class", Layout::kCrowded, true, 0.0},
    {"clustered with odd records", Layout::kClustered, false, 0.15},
    {"uniform with odd records", Layout::kUniform, true, 0.15},
    {"mostly odd records", Layout::kCrowded, false, 0.8},
};

TEST(SuppressionEquivalence, RandomTablesGiveThePairLoopsMarks) {
  Owned p = make_ready(416, 544);
  const Kv_PPVPD &k = kv(p);
  const int sizes[] = {0, 1, 2, 3, 7, 40, 150, 300};
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    TableMaker maker(seed);
    for (const Scene &s : kScenes) {
      for (int n : sizes) {
        const std::vector<ResultPPVPD> t = maker.make(s, n);
        ASSERT_TRUE(same_marks(k, t)) << "seed " << seed << ", " << s.name << ", " << n << " candidates";
      }
    }
  }
}

TEST(SuppressionEquivalence, FullTablesGiveThePairLoopsMarks) {
  Owned p = make_ready(416, 544);
  const Kv_PPVPD &k = kv(p);
  // Pins the prepared size, so that the tables below fill it exactly; with a smaller one they
  // would take the unprepared route tested further down.
  ASSERT_EQ(k.num_boxes, 2000);
  for (uint32_t seed = 100; seed < 102; ++seed) {
    TableMaker maker(seed);
    for (const Scene &s : kScenes) {
      // The two crowded scenes without odd records run for seed 100 only, which leaves 16 tables.
      // The skip comes before make, so for seed 101 the later scenes draw from a state that has
      // not passed through them.
      if (s.layout == Layout::kCrowded && s.odd_fraction == 0.0 && seed > 100) continue;
      const std::vector<ResultPPVPD> t = maker.make(s, 2000);
      ASSERT_TRUE(same_marks(k, t)) << "seed " << seed << ", " << s.name << ", 2000 candidates";
    }
  }
}

// The marks must not depend on the overlap ratio being a sane one: any
// same-class threshold, including those that pass pairs with an infinite
// union (negative) or never pass (NaN).
TEST(SuppressionEquivalence, AnySameClassThreshold) {
  Owned p = make_ready(416, 544);
  Kv_PPVPD &k = kv(p);
  const float thresholds[] = {0.0f, -1.0f, 1.0f, 1e-30f, kNaN, -kInf};
  for (float t : thresholds) {
    // same_marks reads this field for the pair loop as well, so both sides change together. The
    // makers below restart from the same seeds, so each threshold meets the same tables.
    k.nms_thresh = t;
    for (uint32_t seed = 200; seed < 206; ++seed) {
      TableMaker maker(seed);
      for (const Scene &s : kScenes) {
        const std::vector<ResultPPVPD> table = maker.make(s, 120);
        ASSERT_TRUE(same_marks(k, table)) << "threshold " << t << ", seed " << seed << ", " << s.name;
      }
    }
  }
}

// Tables larger than set-up prepared for, or an object never set up, take the
// pair loop itself.
TEST(SuppressionEquivalence, UnpreparedTablesStillGetTheMarks) {
  Owned small = make_ready(64, 64);
  ASSERT_EQ(kv(small).num_boxes, 84);
  const Kv_PPVPD bare(416, 544);
  TableMaker maker(7);
  for (const Scene &s : kScenes) {
    // 300 records exceed the 84 prepared for small, while bare never went through make_ready.
    const std::vector<ResultPPVPD> t = maker.make(s, 300);
    EXPECT_TRUE(same_marks(kv(small), t)) << s.name;
    EXPECT_TRUE(same_marks(bare, t)) << s.name;
  }
}

// ---------------------------------------------------------------------------
// Hand-made tables

struct Box {
  // Holds no score: the test derives it from the position, 10 for the first box, 9 for the next,
  // so list order is score order.
  float x1, y1, x2, y2;
  int class_id;
};

struct Case {
  const char *name;
  std::vector<Box> boxes;  // in descending score
  std::vector<int> kept;   // indices left with their class
  float nms_thresh;
};

TEST(SuppressionEquivalence, EdgeCasesByHand) {
  const float t = 0.45f;
  // In the several-cells case box 1 shares 100 x 100 of 100 x 210 with box 0, a ratio of 0.476,
  // above 0.45, and is removed. Box 2 shares 205 of 215 rows with box 1, 0.95, and goes too,
  // although box 1 was already marked. Box 3 reaches only 195 / 235 = 0.83 with box 2, below the
  // 0.9 for different classes, and stays. In the overflow case a side of 2e30 squares to 4e60,
  // beyond the range of float.
  const Case cases[] = {
      {"equal boxes, one class", {{10, 10, 50, 50, 1}, {10, 10, 50, 50, 1}, {10, 10, 50, 50, 1}}, {0}, t},
      {"zero and negative extents never meet",
       {{10, 10, 10, 50, 1}, {10, 10, 10, 50, 1}, {30, 50, 60, 10, 1}, {30, 50, 60, 10, 1}, {0, 0, 100, 100, 1}},
       {0, 1, 2, 3, 4}, t},
      {"partly outside", {{-50, -60, 30, 30, 2}, {-45, -60, 30, 30, 2}, {400, 500, 460, 600, 3}, {401, 500, 460, 600, 3}},
       {0, 2}, t},
      {"wholly outside, far apart in one border cell",
       {{1000, 1000, 1100, 1100, 1}, {5000, 1000, 5100, 1100, 1}, {1000, 1001, 1100, 1100, 1}}, {0, 1}, t},
      {"huge boxes span everything",
       {{-1e15f, -1e15f, 1e15f, 1e15f, 6}, {5, 5, 20, 20, 6}, {-1e15f, -1e15f, 1e15f, 1e15f, 3}}, {0, 1}, t},
      {"areas that overflow never overlap",
       {{-1e30f, -1e30f, 1e30f, 1e30f, 1}, {-1e30f, -1e30f, 1e30f, 1e30f, 1}}, {0, 1}, t},
      {"infinite and NaN edges", {{-kInf, 0, 10, 10, 1}, {0, 0, 10, 10, 1}, {0, 0, kNaN, 10, 1}, {0, 0, 10, 10, 1}},
       {0, 1, 2}, t},
      {"an infinite union passes a negative threshold", {{-kInf, 0, 10, 10, 1}, {0, 0, 10, 10, 1}, {0, 0, 10, 10, 2}},
       {0}, -1.0f},
      {"a record marked on entry removes at 0.9 only",
       {{0, 0, 10, 10, -1}, {0, 0, 10, 10, 1}, {0, 0, 10, 15, 2}, {0, 0, 10, 10, -1}}, {2}, t},
      {"a removed box still removes, over several cells",
       {{0, 0, 100, 100, 1}, {0, 0, 100, 210, 1}, {0, 5, 100, 215, 2}, {0, 20, 100, 240, 3}}, {0, 3}, t},
      {"the cross-class ratio exactly", {{0, 0, 10, 10, 1}, {0, 0, 10, 9, 2}}, {0}, t},
  };
  Owned p = make_ready(416, 544);
  Kv_PPVPD &k = kv(p);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    k.nms_thresh = c.nms_thresh;
    std::vector<ResultPPVPD> table;
    for (size_t i = 0; i < c.boxes.size(); ++i) {
      const Box &b = c.boxes[i];
      table.push_back({b.x1, b.y1, b.x2, b.y2, 10.0f - static_cast<float>(i), b.class_id});
    }
    // Agreement with the pair loop comes first; the fixed kept list below then catches a mistake
    // that both sides share.
    EXPECT_TRUE(same_marks(k, table));
    std::vector<ResultPPVPD> marked = table;
    k.applyNMSFast(marked.data(), static_cast<int>(marked.size()));
    std::vector<int> kept;
    for (size_t i = 0; i < marked.size(); ++i)
      if (marked[i].class_id != -1) kept.push_back(static_cast<int>(i));
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
