// SPDX-License-Identifier: BSD-3-Clause
#include "model_path.h"

#include <filesystem>
#include <system_error>

namespace nnhost {
namespace {

namespace fs = std::filesystem;

constexpr char kExtension[] = ".onnx";
// The installed models folder relative to the installed programs' folder
// (../share/tavimor-nn/models), so that a tree unpacked anywhere finds its own.
constexpr char kInstalledFromBin[] = NN_MODELS_FROM_BIN_DIR;

bool is_path(const std::string &model) {
  const std::string ext = kExtension;
  return model.find('/') != std::string::npos ||
         (model.size() >= ext.size() && model.compare(model.size() - ext.size(), ext.size(), ext) == 0);
}

// This program's own file (also right under qemu-user, which answers for the guest).
fs::path program_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

#ifdef NN_BUILD_TREE_DIR
// Whether path lies inside folder (symbolic links in folder resolved, as
// they are in /proc/self/exe). Only a build tree's tools ask.
bool inside(const fs::path &path, const fs::path &folder) {
  std::error_code ec;
  std::string f = fs::weakly_canonical(folder, ec).string();
  if (ec || f.empty()) return false;
  if (f.back() != '/') f += '/';
  return path.lexically_normal().string().compare(0, f.size(), f) == 0;
}
#endif

}  // namespace

std::vector<std::string> model_search_dirs() {
  std::vector<std::string> dirs;
  const fs::path self = program_path();
#ifdef NN_BUILD_TREE_DIR
  // The tools and tests of a build tree use the checkout's models.
  if (!self.empty() && inside(self, NN_BUILD_TREE_DIR)) dirs.push_back(NN_SOURCE_MODELS_DIR);
#endif
  if (!self.empty()) dirs.push_back((self.parent_path() / kInstalledFromBin).lexically_normal().string());
#ifdef NN_INSTALLED_MODELS_DIR
  if (dirs.empty() || dirs.back() != NN_INSTALLED_MODELS_DIR) dirs.push_back(NN_INSTALLED_MODELS_DIR);
#endif
  return dirs;
}

std::string find_model(const std::string &model, const std::vector<std::string> &dirs, std::string &error) {
  if (is_path(model)) return model;
  std::string tried;
  for (const std::string &dir : dirs) {
    const fs::path file = fs::path(dir) / (model + kExtension);
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) return file.string();
    tried += (tried.empty() ? "" : ", ") + file.string();
  }
  error = "no model \"" + model + "\" (looked for " + (tried.empty() ? std::string("nothing") : tried) +
          "; give a path to use another model)";
  return {};
}

std::string find_model(const std::string &model, std::string &error) {
  return find_model(model, model_search_dirs(), error);
}

}  // namespace nnhost
