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
#include <filesystem>
#include <mutex>
#include <vector>

namespace nntool {

// One name a stop signal's handler removes (see the chain below).
constexpr size_t kMaxName = 4096;  // PATH_MAX on Linux
enum SlotState : int { kFree, kFilling, kInUse };
struct OutputSlot {
  std::atomic<int> state{kFree};
  bool folder = false;
  char name[kMaxName];
};

namespace {
using Slot = OutputSlot;

// What open(..., 0666) would give: mkstemp makes its file private (0600).
mode_t usual_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// What a signal handler removes: temporary files, then folders the tool made.
// A handler may only call async-signal-safe functions (unlink, rmdir, raise)
// and must not touch the heap's bookkeeping, so the names live in fixed slots
// of chunks that are chained, never freed and never moved; a slot is
// published (kInUse) only after its name is complete. A run that writes many
// outputs (a picture per frame) just chains more chunks.
constexpr int kChunkSlots = 32;
struct Chunk {
  Slot slots[kChunkSlots];
  std::atomic<Chunk *> next{nullptr};
};
Chunk g_first_chunk;
std::mutex g_chain_mutex;  // claims only; the handler reads without it

// The signals that ask a tool to stop; a crash's signals are not among them
// (the process may be in no state to run anything).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_published(bool folders) {
  for (Chunk *c = &g_first_chunk; c != nullptr; c = c->next.load())
    for (Slot &slot : c->slots)
      if (slot.state.load() == kInUse && slot.folder == folders) folders ? rmdir(slot.name) : unlink(slot.name);
}

extern "C" void remove_temporaries(int sig) {
  remove_published(false);
  remove_published(true);  // empty by now, unless something else was put there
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

// The slot now holding `name`, or null when the name is too long (the file
// or folder is then only removed on the tool's own way out).
Slot *claim_slot(const std::string &name, bool folder) {
  if (name.size() >= kMaxName) return nullptr;
  std::lock_guard<std::mutex> lock(g_chain_mutex);
  for (Chunk *c = &g_first_chunk;; c = c->next.load()) {
    for (Slot &slot : c->slots) {
      if (slot.state.load() != kFree) continue;
      slot.state.store(kFilling);
      slot.folder = folder;
      std::memcpy(slot.name, name.c_str(), name.size() + 1);
      slot.state.store(kInUse);
      return &slot;
    }
    if (c->next.load() == nullptr) c->next.store(new Chunk);  // chained for good: a handler may be reading
  }
}

void release_slot(Slot *slot) {
  if (slot != nullptr) slot->state.store(kFree);
}

// Signals wait while a file or folder exists unregistered, so that none leaves it behind.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : kStopSignals) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, &old_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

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
  int fd = -1;
  {
    StopSignalsHeld held;
    fd = mkstemp(name.data());
    if (fd >= 0) {
      temp_ = name.data();
      slot_ = claim_slot(temp_, false);
    }
  }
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
  slot_ = nullptr;
  committed_ = true;
  return true;
}

MadeFolder::~MadeFolder() {
  if (!path_.empty() && !kept_) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);  // only when empty: never what was there before
  }
  release_slot(slot_);
}

bool MadeFolder::make(const std::string &dir, std::string &error) {
  install_handlers();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  StopSignalsHeld held;
  if (!std::filesystem::create_directories(dir, ec)) {
    error = dir + ": cannot create the picture folder" + (ec ? ": " + ec.message() : "");
    return false;
  }
  path_ = dir;
  slot_ = claim_slot(dir, true);
  return true;
}

void MadeFolder::keep() {
  kept_ = true;
  release_slot(slot_);
  slot_ = nullptr;
}


}  // namespace nntool
