/* SPDX-License-Identifier: BSD-3-Clause */
// The suppressor's calls, from the library the tool is linked with or from a
// copy of it of its own. The library keeps one stream in module-level state,
// so each further stream needs its own copy: the same file loaded with
// dlmopen into a new link-map namespace, which also brings its own C library
// and with it its own rand() sequence for the dither. Each copy then gives
// exactly what the library gives a single stream.
#ifndef NN_TOOLS_SUPPRESSOR_COPY_H
#define NN_TOOLS_SUPPRESSOR_COPY_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "nn_lib.h"

namespace nntool {

struct SuppressorCalls {
  int (*open)(nn_lib *, nn_word, nn_word, nn_word, nn_word, nn_word) = nullptr;
  int (*process)(const int16_t *, int16_t *, unsigned int) = nullptr;
  int (*process_float32)(const int16_t *, int16_t *, unsigned int) = nullptr;
  int (*close)() = nullptr;
};

// The calls of the library the tool is linked with.
SuppressorCalls linked_suppressor();

class SuppressorCopy {
 public:
  SuppressorCopy() = default;
  // Flushes the copy's standard output (its error lines), which the process's
  // exit would not.
  ~SuppressorCopy();
  SuppressorCopy(const SuppressorCopy &) = delete;
  SuppressorCopy &operator=(const SuppressorCopy &) = delete;

  // Loads another copy of the linked library; error names the file and why
  // (glibc gives a process only a few namespaces).
  bool load(std::string &error);
  const SuppressorCalls &calls() const { return calls_; }
  void flush();

 private:
  void *handle_ = nullptr;
  SuppressorCalls calls_;
  int (*fflush_)(FILE *) = nullptr;
};

}  // namespace nntool

#endif  // NN_TOOLS_SUPPRESSOR_COPY_H
