// SPDX-License-Identifier: BSD-3-Clause
// Which OpenCV the ONNX host runs on and how. The armhf build links the
// project's own OpenCV with NEON as the CPU baseline (Debian's armhf
// libraries hold no NEON code): the library must say so of itself, and the
// core must report NEON. On the board the application owns the other cores,
// so the armhf host runs a network on one thread unless told otherwise.
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "onnx_net.h"

namespace {

// A line of getBuildInformation(), such as "    Baseline:   NEON", without
// its label; empty when there is no such line.
std::string build_line(const std::string &label) {
  const std::string info = cv::getBuildInformation();
  std::smatch m;
  if (!std::regex_search(info, m, std::regex("\n[ \t]*" + label + ":[ \t]*([^\n]*)"))) return "";
  return m[1];
}

#ifdef NN_OPENCV_NEON
TEST(OpenCVBuild, NeonIsTheBaselineAndNothingIsDispatched) {
  EXPECT_EQ(build_line("Baseline"), "NEON") << cv::getBuildInformation();
  EXPECT_EQ(build_line("Dispatched code generation"), "") << cv::getBuildInformation();
  // The features compiled in, as OpenCV lists them ("*" would mark one the
  // running processor lacks).
  EXPECT_EQ(cv::getCPUFeaturesLine(), "NEON");
  EXPECT_TRUE(cv::checkHardwareSupport(CV_CPU_NEON));
  EXPECT_TRUE(cv::useOptimized());
}
#endif

TEST(OpenCVBuild, HostRunsOneThreadOnArmByDefault) {
  const int before = cv::getNumThreads();
  nnhost::OnnxNet net;
  std::string error;
  ASSERT_TRUE(net.load(NN_PROBE_MODEL, error)) << error;
#if defined(__arm__)
  EXPECT_EQ(cv::getNumThreads(), 1);
#else
  EXPECT_EQ(cv::getNumThreads(), before);
#endif
  (void)before;
}

}  // namespace
