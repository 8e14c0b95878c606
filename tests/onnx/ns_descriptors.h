// SPDX-License-Identifier: BSD-3-Clause
// The suppressor's descriptor table as the library hands it to nn_raw_init,
// with the fractional bits of each tensor chosen by the test.
#ifndef NN_TESTS_ONNX_NS_DESCRIPTORS_H
#define NN_TESTS_ONNX_NS_DESCRIPTORS_H

#include <cstring>
#include <vector>

#include "nn_lib.h"

inline std::vector<nn_tensor_cfg> ns_descriptors(int input_bits, int hidden_bits, int cell_bits) {
  std::vector<nn_tensor_cfg> cfg(3);
  std::memset(cfg.data(), 0, cfg.size() * sizeof cfg[0]);
  const struct {
    const char *name;
    int32_t dims[4];
    int32_t word5, bits;
  } rows[3] = {{"input", {8, 257, 2, 1}, 16, input_bits},
               {"h0", {1, 192, 1, 2}, 2, hidden_bits},
               {"c0", {1, 192, 1, 2}, 2, cell_bits}};
  for (int t = 0; t < 3; ++t) {
    std::strcpy(cfg[t].name, rows[t].name);
    std::memcpy(cfg[t].dims, rows[t].dims, sizeof rows[t].dims);
    cfg[t].word4 = 16;
    cfg[t].word5 = rows[t].word5;
    cfg[t].frac_bits = rows[t].bits;
    cfg[t].word7 = 1;
  }
  return cfg;
}

#endif  // NN_TESTS_ONNX_NS_DESCRIPTORS_H
