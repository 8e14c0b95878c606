/* SPDX-License-Identifier: BSD-3-Clause */
// An output file that appears only when it is complete: the tool writes a
// temporary file beside the destination and renames it over the destination
// on commit. Anything not committed is removed, so a failing run leaves
// nothing half-written. The file gets the usual permissions, 0666 less the
// umask, as if the tool had created the destination directly.
#ifndef NN_TOOLS_OUTPUT_FILE_H
#define NN_TOOLS_OUTPUT_FILE_H

#include <string>

namespace nntool {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  // Creates the temporary file, proving the destination writable.
  bool create(const std::string &destination, std::string &error);
  const std::string &temp_path() const { return temp_; }
  const std::string &destination() const { return destination_; }
  bool commit(std::string &error);

 private:
  std::string destination_;
  std::string temp_;
  bool committed_ = false;
};

}  // namespace nntool

#endif  // NN_TOOLS_OUTPUT_FILE_H
