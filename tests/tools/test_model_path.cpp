// SPDX-License-Identifier: BSD-3-Clause
// How "onnx:MODEL" finds its file: paths as given, bare names of the example
// networks in the searched folders in order, and an error naming every place
// looked at.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model_path.h"
#include "tool_run.h"

namespace {

using nnhost::find_model;


// Anything with a '/' or the extension is a path, used as given even where a
// folder holds a model of that name and even when the file does not exist.
TEST(ModelPath, PathsAreUsedAsGiven) {
  const std::string dir = tooltest::fresh_dir("model_path_given");
  tooltest::write_text(dir + "/ns_example.onnx", "x");
  const char *const kPaths[] = {"ns_example.onnx", "./ns_example", "models/ns_example", "/nowhere/x.onnx", "a.onnx"};
  for (const char *model : kPaths) {
    SCOPED_TRACE(model);
    std::string error;
    EXPECT_EQ(find_model(model, {dir}, error), model);
    EXPECT_EQ(error, "");
  }
}

TEST(ModelPath, BareNameIsTheFirstFolderHoldingIt) {
  const std::string dir = tooltest::fresh_dir("model_path_order");
  const std::string first = dir + "/first", second = dir + "/second";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  tooltest::write_text(second + "/only_second.onnx", "x");
  tooltest::write_text(first + "/both.onnx", "x");
  tooltest::write_text(second + "/both.onnx", "x");
  std::filesystem::create_directories(first + "/folder.onnx");  // not a file: passed over
  tooltest::write_text(second + "/folder.onnx", "x");
  struct Case {
    const char *name;
    std::string want;
  } const kCases[] = {{"only_second", second + "/only_second.onnx"},
                      {"both", first + "/both.onnx"},
                      {"folder", second + "/folder.onnx"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(find_model(c.name, {first, dir + "/missing", second}, error), c.want);
  }
}

TEST(ModelPath, MissingNameNamesEveryPlaceLookedAt) {
  const std::string dir = tooltest::fresh_dir("model_path_missing");
  std::string error;
  EXPECT_EQ(find_model("nope", {dir + "/a", dir + "/b"}, error), "");
  EXPECT_NE(error.find("\"nope\""), std::string::npos) << error;
  EXPECT_NE(error.find(dir + "/a/nope.onnx, " + dir + "/b/nope.onnx"), std::string::npos) << error;
}

// This test program runs from the build tree: the checkout's models come
// first, then the installed folder beside the program.
TEST(ModelPath, BuildTreeUsesTheCheckoutsModelsFirst) {
  const std::vector<std::string> dirs = nnhost::model_search_dirs();
  ASSERT_GE(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], SOURCE_MODELS_DIR);
  std::string error;
  EXPECT_EQ(find_model("ns_example", error), std::string(SOURCE_MODELS_DIR) + "/ns_example.onnx") << error;
  EXPECT_EQ(find_model("det_example", error), std::string(SOURCE_MODELS_DIR) + "/det_example.onnx") << error;
}

}  // namespace
