// SPDX-License-Identifier: BSD-3-Clause
// Temporary-then-rename output files, and their removal when the tool is
// told to stop.

#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// The temporary files a signal handler removes. A handler may only call
// async-signal-safe functions (unlink, raise) and must not touch the heap, so
// the names live in fixed slots; a slot is published (kInUse) only after its
// name is complete. A tool has a few outputs open at a time.
constexpr int kSlots = 32;
constexpr size_t kMaxName = 4096;  // PATH_MAX on Linux
enum SlotState : int { kFree, kFilling, kInUse };
struct Slot {
  std::atomic<int> state{kFree};
  char name[kMaxName];
};
Slot g_slots[kSlots];

// The signals that ask a tool to stop; a crash's signals are not among them
// (the process may be in no state to run anything).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporaries(int sig) {
  for (Slot &slot : g_slots)
    if (slot.state.load() == kInUse) unlink(slot.name);
  // Die of the signal as if unhandled, so the parent sees what happened.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kStopSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup, SIGINT in a background job
    struct sigaction sa {};
    sa.sa_handler = remove_temporaries;
    sigemptyset(&sa.sa_mask);
    for (int other : kStopSignals) sigaddset(&sa.sa_mask, other);
    sigaction(sig, &sa, nullptr);
  }
}

// Slot index, or -1 when the name is too long or every slot is taken (the
// file is then only removed on the tool's own way out).
int claim_slot(const std::string &name) {
  if (name.size() >= kMaxName) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
    g_slots[i].state.store(kInUse);
    return i;
  }
  return -1;
}

void release_slot(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree);
}

}  // namespace

OutputFile::~OutputFile() {
  if (!temp_.empty() && !committed_) std::remove(temp_.c_str());
  release_slot(slot_);
}

bool OutputFile::create(const std::string &destination, std::string &error) {
  install_handlers();
  destination_ = destination;
  // The same folder as the destination, so the rename never crosses devices.
  std::string pattern = destination + ".partXXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // Signals wait while the file exists unregistered, so that none leaves it behind.
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  const int fd = mkstemp(name.data());
  if (fd >= 0) {
    temp_ = name.data();
    slot_ = claim_slot(temp_);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) {
    error = "cannot write " + destination + ": " + std::strerror(errno);
    return false;
  }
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
  // A signal in between finds the temporary name gone and removes nothing.
  release_slot(slot_);
  slot_ = -1;
  committed_ = true;
  return true;
}

}  // namespace nntool
