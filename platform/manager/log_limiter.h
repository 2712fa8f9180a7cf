// LogLimiter: how many lines about one peer the manager's log takes, so that a peer repeating a
// refused request cannot fill the disk through the log.
//
// Each peer, told apart by uid and pid (events without a peer share the key 0, 0), may have
// `burst` lines in each window of `windowMs`; lines past that are counted instead of written.
// When a peer's window has ended with lines held back, its count comes out once, to be written
// as one summary line: at the next admit() call for anyone after the window, or from drain() at
// the end of the run.
//
// Ownership: plain value. Memory is one entry per peer seen in the current window.
// Thread-safety: none; the manager's one thread.
#ifndef IPCPOKE_MANAGER_LOG_LIMITER_H_
#define IPCPOKE_MANAGER_LOG_LIMITER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ipcpoke {

// Lines about one peer the log takes per window, and the window.
constexpr size_t LOG_LINES_PER_PEER = 20;
constexpr int64_t LOG_WINDOW_MS = 10000;

class LogLimiter {
 public:
  struct Suppressed {
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t count = 0;
  };

  explicit LogLimiter(size_t burst = LOG_LINES_PER_PEER, int64_t windowMs = LOG_WINDOW_MS)
      : burst_(burst), windowMs_(windowMs) {}

  // True when one more line about (uid, pid) may be written at `nowMs` (a monotonic clock).
  // Appends to `ended` the counts of peers whose window is over with lines held back.
  bool admit(uid_t uid, pid_t pid, int64_t nowMs, std::vector<Suppressed>* ended);

  // Appends every count still held back and forgets every peer.
  void drain(std::vector<Suppressed>* ended);

 private:
  struct Entry {
    uid_t uid = 0;
    pid_t pid = 0;
    int64_t windowStartMs = 0;
    size_t lines = 0;
    uint64_t suppressed = 0;
  };

  void sweep(int64_t nowMs, std::vector<Suppressed>* ended);

  size_t burst_;
  int64_t windowMs_;
  int64_t nextSweepMs_ = 0;
  std::unordered_map<uint64_t, Entry> peers_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_LOG_LIMITER_H_
