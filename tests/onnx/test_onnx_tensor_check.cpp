// SPDX-License-Identifier: BSD-3-Clause
// The host refuses an ONNX file whose stored tensors do not hold what their
// dimensions and element type promise, before OpenCV's importer (which would
// copy the promised amount out of the smaller buffer) sees it; files that
// hold their data load, the example networks among them.

#include <gtest/gtest.h>

#include <string>

#include "onnx_model_info.h"
#include "onnx_net.h"

namespace {

using nnhost::OnnxModelInfo;

std::string hostile(const char *name) { return std::string(ONNX_HOSTILE_DIR) + "/" + name; }

struct Case {
  const char *file;
  const char *message;  // after "<path>: "
};

const Case kRefused[] = {
    {"init_huge_raw.onnx", "the initializer \"W\" declares [1073741824] float values (4294967296 bytes) but holds "
                           "1024 bytes"},
    {"init_short_floats.onnx", "the initializer \"W\" declares [2, 150] float values but holds 100"},
    {"init_short_int64.onnx", "the initializer \"shape\" declares [4] int64 values but holds 2"},
    {"init_external.onnx", "the initializer \"W\" keeps its values in another file (weights.bin); only models "
                           "that hold their data are read (save it without external data)"},
    {"init_dims_overflow.onnx", "the initializer \"W\" declares [1099511627776, 1099511627776] float values, more "
                                "than can exist"},
    {"init_negative_dim.onnx", "the initializer \"W\" has a negative dimension: [4, -1]"},
    {"const_short.onnx", "the tensor of node \"constant\" declares [1000] float values (4000 bytes) but holds 16 "
                         "bytes"},
};

TEST(OnnxTensorCheck, TensorsThatHoldLessOrElsewhereAreRefusedBeforeOpenCv) {
  for (const Case &c : kRefused) {
    SCOPED_TRACE(c.file);
    OnnxModelInfo info;
    std::string error;
    EXPECT_FALSE(nnhost::read_onnx_model_info(hostile(c.file), info, error));
    EXPECT_EQ(error, hostile(c.file) + ": " + c.message);
    // Loading goes through the same check: OpenCV never gets the file.
    nnhost::OnnxNet net;
    std::string load_error;
    EXPECT_FALSE(net.load(hostile(c.file), load_error));
    EXPECT_EQ(load_error, error);
  }
}

// Typed fields (packed floats and varints) are counted as such; the example
// networks, exported by torch with raw data, pass as well.
TEST(OnnxTensorCheck, TensorsThatHoldWhatTheyDeclareLoad) {
  for (const std::string &path : {hostile("typed_ok.onnx"), std::string(EXAMPLE_MODELS_DIR) + "/ns_example.onnx",
                                 std::string(EXAMPLE_MODELS_DIR) + "/det_example.onnx"}) {
    SCOPED_TRACE(path);
    nnhost::OnnxNet net;
    std::string error;
    EXPECT_TRUE(net.load(path, error)) << error;
  }
}

}  // namespace
