/* SPDX-License-Identifier: BSD-3-Clause */
// The ONNX back ends of the reference host: a model in an ONNX file run by
// OpenCV's dnn module answers the libraries' forward calls. The model
// contract (tensor names, shapes, normalisation keys) is docs/models.md.
#ifndef NN_TOOLS_ONNX_HOST_H
#define NN_TOOLS_ONNX_HOST_H

#include <memory>
#include <string>

#include "ns_exchange.h"
#include "reference_host.h"

namespace nnhost {

// Names of the suppressor model's outputs, in the order of the descriptors
// whose shapes they have: mask logits like "input", new states like "h0", "c0".
inline constexpr const char *kNsOutputNames[3] = {"mask", "h", "c"};

// Detector model: its input, its outputs in the library's table order, and
// the metadata_props keys of its input normalisation.
inline constexpr const char *kDetectorInputName = "image";
inline constexpr const char *kDetectorOutputNames[kDetectorTensors] = {"boxes8",  "scores8",  "boxes16",
                                                                       "scores16", "boxes32", "scores32"};
inline constexpr const char *kMeanKey = "input_mean";
inline constexpr const char *kScaleKey = "input_scale";
inline constexpr const char *kChannelOrderKey = "channel_order";

// Load the model and check what can be checked before the library calls:
// null and error set when the file cannot be read or loaded, or lacks a
// contract input or output.
std::unique_ptr<NsBackend> make_ns_onnx(const std::string &model, std::string &error);
std::unique_ptr<DetectorBackend> make_detector_onnx(const std::string &model, std::string &error);

// Threads OpenCV's dnn module runs the models on (its parallel_for pool, for
// the whole process). 0 leaves it to OpenCV: every core. Unless set, the
// first model loaded applies kOnnxDefaultThreads: OpenCV's choice on a PC, one
// thread on the 32-bit ARM target, whose few cores the device application
// shares with the model.
#if defined(__arm__)
inline constexpr int kOnnxDefaultThreads = 1;
#else
inline constexpr int kOnnxDefaultThreads = 0;
#endif
void nn_onnx_set_threads(int threads);
// The threads OpenCV uses now (cv::getNumThreads).
int nn_onnx_threads();

}  // namespace nnhost

#endif  // NN_TOOLS_ONNX_HOST_H
