// Per-frame post-processing of the detector at the 416 x 544 network input:
// a typical frame (a few dozen objects, each reported by a small cluster of
// cells: a few hundred candidates) and the worst case (dense clusters of more
// than 2000 passing cells, so the 2000-candidate limit and the full pair loop
// of the suppression are both reached), and the decoding alone for both.
#include <memory>

#include <benchmark/benchmark.h>

#include "box_encoder.h"
#include "ppvpd_internal.h"

namespace {

using ppvpd_encoder::DetectorTensors;

constexpr int kWidth = 416;
constexpr int kHeight = 544;
constexpr int kStride0 = 8;

struct Scene {
  int objects_across, objects_down;
  int cluster;     // cells across and down that report each object, at level 0
  float box_size;  // pixels
};

// Typical: 6 x 6 objects, each from 3 x 3 cells: 324 candidates.
constexpr Scene kTypical = {6, 6, 3, 56.0f};
// Worst: 7 x 9 objects, each from 7 x 7 cells: 3087 passing cells.
constexpr Scene kWorst = {7, 9, 7, 80.0f};

// Every cell of an object's cluster describes the object's box, with a
// slightly different score, and the classes cycle over the objects.
std::unique_ptr<DetectorTensors> make_frame(const Scene &scene) {
  auto t = std::make_unique<DetectorTensors>(kWidth, kHeight);
  const int columns = t->columns(0), rows = t->rows(0);
  const int half = scene.cluster / 2;
  for (int oy = 0; oy < scene.objects_down; ++oy) {
    for (int ox = 0; ox < scene.objects_across; ++ox) {
      const int cc = (2 * ox + 1) * columns / (2 * scene.objects_across);
      const int cr = (2 * oy + 1) * rows / (2 * scene.objects_down);
      const float cx = (static_cast<float>(cc) + 0.5f) * kStride0;
      const float cy = (static_cast<float>(cr) + 0.5f) * kStride0;
      const int object = oy * scene.objects_across + ox;
      ppvpd_encoder::PixelBox box{cx - scene.box_size * 0.5f, cy - scene.box_size * 0.5f,
                                  cx + scene.box_size * 0.5f, cy + scene.box_size * 0.5f,
                                  ppvpd_encoder::kClassIds[object % 4], 0.0f, 0};
      for (int dy = -half; dy <= half; ++dy) {
        for (int dx = -half; dx <= half; ++dx) {
          box.logit = 2.0f - 0.1f * static_cast<float>(dx * dx + dy * dy) +
                      0.001f * static_cast<float>(object);
          t->encode_at(box, cc + dx, cr + dy);
        }
      }
    }
  }
  return t;
}

struct Ready {
  explicit Ready(const Scene &scene) : frame(make_frame(scene)), post(get_ppvpd(kWidth, kHeight)) {
    post->init();
  }
  ~Ready() { release_ppvpd(post); }
  Kv_PPVPD &kv() { return *static_cast<Kv_PPVPD *>(post); }
  std::unique_ptr<DetectorTensors> frame;
  PPVD_TOP *post;
};

void run_frame(benchmark::State &state, const Scene &scene) {
  Ready r(scene);
  int found = 0;
  for (auto _ : state) {
    found = r.post->PostProc(r.frame->table());
    benchmark::DoNotOptimize(found);
  }
  state.counters["candidates"] = r.kv().box_count;
  state.counters["boxes"] = found;
}

void run_decoding(benchmark::State &state, const Scene &scene) {
  Ready r(scene);
  Kv_PPVPD &k = r.kv();
  for (auto _ : state) {
    k.box_count = 0;
    for (int l = 0; l < k.num_levels; ++l) k.extractTopBoxes(r.frame->table(), k.results + k.box_count, l);
    benchmark::DoNotOptimize(k.results);
    benchmark::ClobberMemory();
  }
  state.counters["candidates"] = k.box_count;
}

void BM_FrameTypical(benchmark::State &state) { run_frame(state, kTypical); }
void BM_FrameWorstCase(benchmark::State &state) { run_frame(state, kWorst); }
void BM_DecodeTypical(benchmark::State &state) { run_decoding(state, kTypical); }
void BM_DecodeWorstCase(benchmark::State &state) { run_decoding(state, kWorst); }

BENCHMARK(BM_FrameTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWorstCase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeTypical)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeWorstCase)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
