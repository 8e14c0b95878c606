/* SPDX-License-Identifier: BSD-3-Clause */
// An output file that appears only when it is complete: the tool writes a
// temporary file beside the destination and renames it over the destination
// on commit. Anything not committed is removed, so a failing run leaves
// nothing half-written; so does a run stopped by SIGINT, SIGTERM or SIGHUP,
// whose handler removes every temporary file before the tool dies of the
// signal. A crash (or SIGKILL) may still leave one. The file gets the usual
// permissions, 0666 less the umask, as if the tool had created the
// destination directly.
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
  int slot_ = -1;  // in the table the signal handler removes files from
  bool committed_ = false;
};

// For the --help of a tool that writes through OutputFile.
inline constexpr const char *kPartialFileNote =
    "Outputs are written as NAME.partXXXXXX beside NAME and renamed when complete; a failed run, or\n"
    "one stopped by SIGINT, SIGTERM or SIGHUP, removes them. A crash (or SIGKILL) may leave one behind.";

}  // namespace nntool

#endif  // NN_TOOLS_OUTPUT_FILE_H
