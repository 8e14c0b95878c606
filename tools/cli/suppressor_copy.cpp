// SPDX-License-Identifier: BSD-3-Clause
// Copies of the suppressor library in link-map namespaces of their own.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // dlmopen, dladdr
#endif
#include "suppressor_copy.h"

#include <dlfcn.h>

#include <cstdio>

#include "audio_net_ns.h"

namespace nntool {
namespace {

template <typename F>
bool find(void *handle, const char *name, F &f) {
  f = reinterpret_cast<F>(dlsym(handle, name));
  return f != nullptr;
}

}  // namespace

SuppressorCalls linked_suppressor() {
  SuppressorCalls c;
  c.open = audio_net_ns_open;
  c.process = audio_net_ns_prcess;
  c.process_float32 = audio_net_ns_prcess_float32;
  c.close = audio_net_close;
  return c;
}

SuppressorCopy::~SuppressorCopy() {
  // The namespace is not given back: glibc keeps a namespace once used, and
  // the process ends soon after anyway.
  flush();
}

void SuppressorCopy::flush() {
  if (fflush_ != nullptr) fflush_(nullptr);
}

bool SuppressorCopy::load(std::string &error) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&audio_net_ns_open), &info) == 0 || info.dli_fname == nullptr) {
    error = "cannot find the file of the suppressor library to load another copy of it";
    return false;
  }
  const std::string file = info.dli_fname;
  handle_ = dlmopen(LM_ID_NEWLM, file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char *why = dlerror();
    error = "cannot load another copy of " + file + ": " + (why != nullptr ? why : "unknown reason");
    return false;
  }
  // dlsym on the handle searches the copy and what it loaded with it: its
  // own C library's fflush.
  if (!find(handle_, "audio_net_ns_open", calls_.open) || !find(handle_, "audio_net_ns_prcess", calls_.process) ||
      !find(handle_, "audio_net_ns_prcess_float32", calls_.process_float32) ||
      !find(handle_, "audio_net_close", calls_.close) || !find(handle_, "fflush", fflush_)) {
    error = file + ": a copy lacks the suppressor's calls";
    return false;
  }
  return true;
}

}  // namespace nntool
