// SPDX-License-Identifier: BSD-3-Clause
// Detector post-processing at the 416 x 544 network input.
//
// Frames come from the test box encoder: each object is reported by a square
// block of level-0 cells, every cell with its own slightly different box and
// score, and about one cell in six voting for a neighbouring class.
//  - few clusters: a handful of objects, each from 10 x 10 cells;
//  - many clusters: objects from 3 x 3 cells each, spread over the input;
//  - worst: 7 x 9 objects from 7 x 7 cells (3087 passing cells, capped at the
//    2000-candidate limit), and typical: 6 x 6 objects from 3 x 3 cells.
//
// Rows:
//  - Suppression/*: the sorted candidate table of a frame, suppressed by the
//    library, by the pair loop over every pair (the reference the library's
//    marks equal), and by OpenCV's cv::dnn::NMSBoxes with class offsets (a
//    speed yardstick only: its rules differ). Each iteration restores the
//    table first, for all three alike.
//  - Frame/*: the whole frame through DB_PPVPD_process with a host that
//    hands back the encoded tensors.
//  - Decode/*: decoding alone; ns per passing cell and per failing cell.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(NN_HAVE_OPENCV)
#include <opencv2/dnn.hpp>
#endif

#include "DB_PPVPD.h"
#include "box_encoder.h"
#include "pair_loop.h"
#include "ppvpd_internal.h"

namespace {

using ppvpd_encoder::DetectorTensors;

constexpr int kWidth = 416;
constexpr int kHeight = 544;
constexpr int kStride0 = 8;

struct Scene {
  const char *name;
  int objects;     // placed on a lattice over the input
  int cluster;     // cells across and down that report each object
  float box_size;  // pixels
  float jitter;    // edge jitter per cell, in pixels
};

const Scene kScenes[] = {
    {"300 few clusters", 3, 10, 90.0f, 4.0f},
    {"300 many clusters", 34, 3, 40.0f, 3.0f},
    {"1000 few clusters", 10, 10, 90.0f, 4.0f},
    {"1000 many clusters", 112, 3, 40.0f, 3.0f},
    {"2000 few clusters", 20, 10, 90.0f, 4.0f},
    {"2000 many clusters", 223, 3, 36.0f, 3.0f},
    {"2000 worst", 63, 7, 80.0f, 0.0f},
};
constexpr Scene kTypical = {"typical", 36, 3, 56.0f, 2.0f};

std::unique_ptr<DetectorTensors> make_frame(const Scene &scene) {
  auto t = std::make_unique<DetectorTensors>(kWidth, kHeight);
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> jitter(-scene.jitter, scene.jitter);
  const int columns = t->columns(0), rows = t->rows(0);
  int across = 1;
  while (across * across * rows < scene.objects * columns) ++across;  // lattice of the input's shape
  const int down = (scene.objects + across - 1) / across;
  const int half = scene.cluster / 2;
  for (int object = 0; object < scene.objects; ++object) {
    const int ox = object % across, oy = object / across;
    const int cc = (2 * ox + 1) * columns / (2 * across);
    const int cr = (2 * oy + 1) * rows / (2 * down);
    const float cx = (static_cast<float>(cc) + 0.5f) * kStride0;
    const float cy = (static_cast<float>(cr) + 0.5f) * kStride0;
    const int cls = object % 4;
    for (int dy = -half; dy < scene.cluster - half; ++dy) {
      for (int dx = -half; dx < scene.cluster - half; ++dx) {
        const float h = scene.box_size * 0.5f;
        ppvpd_encoder::PixelBox box{cx - h + jitter(rng), cy - h + jitter(rng), cx + h + jitter(rng),
                                    cy + h + jitter(rng),
                                    ppvpd_encoder::kClassIds[rng() % 6 == 0 ? (cls + 1) % 4 : cls],
                                    2.0f - 0.02f * static_cast<float>(dx * dx + dy * dy) +
                                        0.001f * static_cast<float>(rng() % 100),
                                    0};
        if (!t->encode_at(box, cc + dx, cr + dy)) {  // jitter pushed an edge past its cell: plain box
          box.x1 = cx - h, box.y1 = cy - h, box.x2 = cx + h, box.y2 = cy + h;
          t->encode_at(box, cc + dx, cr + dy);
        }
      }
    }
  }
  return t;
}

struct Released {
  void operator()(PPVD_TOP *p) const { release_ppvpd(p); }
};

struct Ready {
  explicit Ready(const Scene &scene) : frame(make_frame(scene)), post(get_ppvpd(kWidth, kHeight)) {
    post->init();
  }
  Kv_PPVPD &kv() { return *static_cast<Kv_PPVPD *>(post.get()); }
  std::unique_ptr<DetectorTensors> frame;
  std::unique_ptr<PPVD_TOP, Released> post;
};

// The frame's candidates, decoded and sorted, as the suppression gets them.
std::vector<ResultPPVPD> sorted_candidates(Ready &r) {
  Kv_PPVPD &k = r.kv();
  k.box_count = 0;
  for (int l = 0; l < k.num_levels; ++l) k.extractTopBoxes(r.frame->table(), k.results + k.box_count, l);
  Kv_PPVPD::qsortBox(k.results, k.box_count);
  return std::vector<ResultPPVPD>(k.results, k.results + k.box_count);
}

int survivors(const std::vector<ResultPPVPD> &t) {
  int n = 0;
  for (const ResultPPVPD &r : t) n += r.class_id > 0;
  return n;
}

void run_suppression(benchmark::State &state, const Scene *scene, bool library) {
  Ready r(*scene);
  const std::vector<ResultPPVPD> sorted = sorted_candidates(r);
  std::vector<ResultPPVPD> work = sorted;
  const int n = static_cast<int>(sorted.size());
  for (auto _ : state) {
    std::memcpy(work.data(), sorted.data(), sorted.size() * sizeof(ResultPPVPD));
    if (library)
      r.kv().applyNMSFast(work.data(), n);
    else
      literal_pair_loop(work.data(), n, r.kv().nms_thresh);
    benchmark::ClobberMemory();
  }
  state.counters["candidates"] = n;
  state.counters["kept"] = survivors(work);
}

void run_opencv(benchmark::State &state, const Scene *scene) {
#if defined(NN_HAVE_OPENCV)
  Ready r(*scene);
  const std::vector<ResultPPVPD> sorted = sorted_candidates(r);
  // Classes never overlap once each is moved past the others.
  const double offset = 4.0 * (kWidth + kHeight);
  std::vector<cv::Rect2d> boxes;
  std::vector<float> scores;
  for (const ResultPPVPD &c : sorted) {
    const double shift = offset * c.class_id;
    boxes.emplace_back(c.x1 + shift, c.y1 + shift, c.x2 - c.x1, c.y2 - c.y1);
    scores.push_back(c.score - r.kv().score_logit_thresh);  // the same order, all above 0
  }
  std::vector<int> kept;
  for (auto _ : state) {
    cv::dnn::NMSBoxes(boxes, scores, 0.0f, 0.45f, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  state.counters["candidates"] = static_cast<double>(sorted.size());
  state.counters["kept"] = static_cast<double>(kept.size());
#else
  (void)scene;
  state.SkipWithError("OpenCV's dnn module was not found when the benchmark was built");
#endif
}

// ---------------------------------------------------------------------------
// The whole frame through the detector calls, with a host that only hands
// back the frame's tensors.

float **g_host_tensors = nullptr;

int host_open(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word, int32_t, int32_t *handle) {
  *handle = 1;
  return 0;
}
int host_get_image(nn_lib *, nn_word, nn_image_desc *desc) {
  desc->word[2] = kWidth;
  desc->word[3] = kHeight;
  return 0;
}
int host_resize(nn_lib *, int32_t, int32_t, nn_image_desc, nn_image_desc) { return 0; }
float **host_forward(nn_lib *, int32_t, nn_word) { return g_host_tensors; }
int host_close(nn_lib *, int32_t) { return 0; }

const nn_lib_ops kHostOps = {nullptr,        nullptr,     host_open,    nullptr,    nullptr,
                             host_get_image, host_resize, host_forward, host_close, nullptr,
                             nullptr,        nullptr,     nullptr};
nn_lib g_host = {&kHostOps};

void run_frame(benchmark::State &state, const Scene *scene) {
  const std::unique_ptr<DetectorTensors> frame = make_frame(*scene);
  g_host_tensors = frame->table();
  if (DB_PPVPD_init(&g_host, 1, 2, 3, 4, 5, kWidth, kHeight) != 0) {
    state.SkipWithError("DB_PPVPD_init failed");
    return;
  }
  const int32_t info[4] = {0, 0, 1920, 1080};
  std::vector<_PPVD_RESULT> out(100);
  int found = 0;
  for (auto _ : state) {
    found = DB_PPVPD_process(1, info, static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(found);
  }
  DB_PPVPD_uninit();
  state.counters["boxes written"] = found;
}

// Passing cells: ns per candidate. The empty frame: ns per cell that fails.
void run_decoding(benchmark::State &state, const Scene *scene) {
  Ready r(scene != nullptr ? *scene : kTypical);
  if (scene == nullptr) r.frame = std::make_unique<DetectorTensors>(kWidth, kHeight);
  Kv_PPVPD &k = r.kv();
  for (auto _ : state) {
    k.box_count = 0;
    for (int l = 0; l < k.num_levels; ++l) k.extractTopBoxes(r.frame->table(), k.results + k.box_count, l);
    benchmark::DoNotOptimize(k.results);
    benchmark::ClobberMemory();
  }
  int cells = 0;
  for (int l = 0; l < k.num_levels; ++l) cells += k.grid_cells[l];
  state.counters["candidates"] = k.box_count;
  const double per = scene != nullptr ? k.box_count : cells;
  state.counters[scene != nullptr ? "per candidate" : "per cell"] =
      benchmark::Counter(per, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void register_all() {
  for (const Scene &s : kScenes) {
    const std::string name = s.name;
    benchmark::RegisterBenchmark(("Suppression/library/" + name).c_str(), run_suppression, &s, true)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Suppression/pair loop/" + name).c_str(), run_suppression, &s, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Suppression/OpenCV NMSBoxes/" + name).c_str(), run_opencv, &s)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Frame/typical", run_frame, &kTypical)->Unit(benchmark::kMicrosecond);
  for (const Scene &s : kScenes)
    benchmark::RegisterBenchmark((std::string("Frame/") + s.name).c_str(), run_frame, &s)
        ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Decode/typical", run_decoding, &kTypical)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Decode/2000 worst", run_decoding, &kScenes[6])->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Decode/no candidates", run_decoding, nullptr)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
