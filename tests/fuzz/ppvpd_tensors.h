/* SPDX-License-Identifier: BSD-3-Clause */
// The detector network's six output tensors, filled from a fuzz input: per
// level a box-distribution tensor of 48 x N floats and a class-score tensor of
// 4 x N floats, planar (plane p of cell k at p * N + k).
//
// Input: a mode byte, then (sparse mode) a background logit and a list of hot
// cells with their four class logits; the rest of the input is the pool that
// fills the box distributions (and, in dense mode, the scores).
//   mode bits 4-7 all set: dense scores from the pool (thousands of
//                 candidates, so the candidate limit and the full pair loop of
//                 the suppression are reached, at some milliseconds a frame);
//                 otherwise a background logit with hot cells, a handful of
//                 candidates
//   mode bit 1    scores as small values instead of raw bit patterns
//   mode bit 2    box distributions as small values instead of raw patterns
//   mode bits 4-7 0xe: background logit from the input instead of -10 (when
//                 above the threshold, every cell is a candidate of one score)
#ifndef NN_FUZZ_PPVPD_TENSORS_H
#define NN_FUZZ_PPVPD_TENSORS_H

#include <cstdint>
#include <memory>

#include "fuzz_input.h"

constexpr int kFuzzLevels = 3;
constexpr int kFuzzBoxPlanes = 4 * 12;  // four sides, twelve bins
constexpr int kFuzzScorePlanes = 4;     // classes 1, 2, 3, 6
constexpr int kFuzzMaxHotCells = 64;

class PpvpdTensors {
 public:
  // Allocates the six tensors afresh at exactly the size of the cell counts
  // of the three levels, so that a read beyond a tensor hits the sanitizer.
  void resize(const int32_t cells[kFuzzLevels]) {
    for (int l = 0; l < kFuzzLevels; ++l) {
      cells_[l] = cells[l];
      boxes_[l] = Tensor(static_cast<size_t>(kFuzzBoxPlanes) * cells[l]);
      scores_[l] = Tensor(static_cast<size_t>(kFuzzScorePlanes) * cells[l]);
    }
  }

  void fill(FuzzInput &input) {
    const uint8_t mode = input.u8();
    const bool dense = (mode & 0xf0) == 0xf0;
    const FloatCoding score_coding = (mode & 2) ? FloatCoding::kSmallBytes : FloatCoding::kRawBits;
    const FloatCoding box_coding = (mode & 4) ? FloatCoding::kSmallBytes : FloatCoding::kRawBits;

    if (!dense) {
      const float background = (mode & 0xf0) == 0xe0 ? input.f32() : -10.0f;
      for (int l = 0; l < kFuzzLevels; ++l)
        for (size_t i = 0; i < scores_[l].size; ++i) scores_[l].data[i] = background;
      const int hot = input.u8() % (kFuzzMaxHotCells + 1);
      for (int h = 0; h < hot; ++h) {
        const int l = input.u8() % kFuzzLevels;
        const uint16_t at = input.u16();
        float logits[kFuzzScorePlanes];
        for (float &z : logits)
          z = score_coding == FloatCoding::kSmallBytes
                  ? static_cast<float>(static_cast<int8_t>(input.u8())) / 8.0f
                  : input.f32();
        if (cells_[l] == 0) continue;
        const int k = at % cells_[l];
        for (int p = 0; p < kFuzzScorePlanes; ++p) scores_[l].data[p * cells_[l] + k] = logits[p];
      }
    }

    const uint8_t *pool = input.rest();
    const size_t pool_size = input.rest_size();
    for (int l = 0; l < kFuzzLevels; ++l) {
      const size_t start = static_cast<size_t>(l) * 4099;
      fill_floats(boxes_[l].data, boxes_[l].size, pool, pool_size, start, box_coding);
      if (dense)
        fill_floats(scores_[l].data, scores_[l].size, pool, pool_size, start + 1, score_coding);
    }
  }

  // The table of output tensor pointers the forward call returns.
  float **table() {
    for (int l = 0; l < kFuzzLevels; ++l) {
      table_[2 * l] = boxes_[l].data;
      table_[2 * l + 1] = scores_[l].data;
    }
    return table_;
  }

 private:
  struct Tensor {
    Tensor() = default;
    explicit Tensor(size_t n) : owner(new float[n]), data(owner.get()), size(n) {}
    std::unique_ptr<float[]> owner;
    float *data = nullptr;
    size_t size = 0;
  };

  int32_t cells_[kFuzzLevels] = {};
  Tensor boxes_[kFuzzLevels];
  Tensor scores_[kFuzzLevels];
  float *table_[2 * kFuzzLevels] = {};
};

#endif  // NN_FUZZ_PPVPD_TENSORS_H
