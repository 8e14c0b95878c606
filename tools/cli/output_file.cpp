// SPDX-License-Identifier: BSD-3-Clause
// Temporary-then-rename output files.

#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace nntool {
namespace {

// What open(..., 0666) would give: mkstemp makes its file private (0600).
mode_t usual_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFile::~OutputFile() {
  if (!temp_.empty() && !committed_) std::remove(temp_.c_str());
}

bool OutputFile::create(const std::string &destination, std::string &error) {
  destination_ = destination;
  // The same folder as the destination, so the rename never crosses devices.
  std::string pattern = destination + ".partXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    error = "cannot write " + destination + ": " + std::strerror(errno);
    return false;
  }
  temp_ = name.data();
  const bool ok = fchmod(fd, usual_mode()) == 0;
  close(fd);
  if (!ok) {
    error = "cannot write " + destination + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool OutputFile::commit(std::string &error) {
  if (std::rename(temp_.c_str(), destination_.c_str()) != 0) {
    error = "cannot write " + destination_ + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

}  // namespace nntool
