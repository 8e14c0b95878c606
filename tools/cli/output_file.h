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

struct OutputSlot;  // where a stop signal's handler finds a name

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
  OutputSlot *slot_ = nullptr;
  bool committed_ = false;
};

// A folder the tool makes for its outputs. Unless kept, it goes again when
// the run fails or is stopped by one of the signals above, once the
// temporary files in it are gone; a folder that was there before, or that
// holds anything else, stays.
class MadeFolder {
 public:
  MadeFolder() = default;
  ~MadeFolder();
  MadeFolder(const MadeFolder &) = delete;
  MadeFolder &operator=(const MadeFolder &) = delete;

  // Creates `dir` (and its parents) unless it is a folder already.
  bool make(const std::string &dir, std::string &error);
  void keep();

 private:
  std::string path_;  // empty when the folder was there before
  OutputSlot *slot_ = nullptr;
  bool kept_ = false;
};

// For the --help of a tool that writes through OutputFile.
inline constexpr const char *kPartialFileNote =
    "Outputs are written as NAME.partXXXXXX beside NAME and renamed when complete; a failed run, or\n"
    "one stopped by SIGINT, SIGTERM or SIGHUP, removes them. A crash (or SIGKILL) may leave one behind.";

}  // namespace nntool

#endif  // NN_TOOLS_OUTPUT_FILE_H
