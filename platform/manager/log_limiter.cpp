/*
 * Admits a burst of lines per uid and pid in each window and counts the rest; admit(), sweep() and
 * drain() hand nonzero counts over through `ended`.
 */
#include "manager/log_limiter.h"

namespace ipcpoke {

void LogLimiter::sweep(int64_t nowMs, std::vector<Suppressed>* ended) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Entry& entry = it->second;
    if (nowMs - entry.windowStartMs < windowMs_) {
      ++it;
      continue;
    }
    if (entry.suppressed != 0) ended->push_back({entry.uid, entry.pid, entry.suppressed});
    it = peers_.erase(it);
  }
  // Once a window at most, so a flood of lines costs one pass over the peers per window.
  nextSweepMs_ = nowMs + windowMs_;
}

bool LogLimiter::admit(uid_t uid, pid_t pid, int64_t nowMs, std::vector<Suppressed>* ended) {
  if (nowMs >= nextSweepMs_) sweep(nowMs, ended);
  // The unsigned cast keeps a negative pid from sign-extending over the uid half.
  uint64_t key = uint64_t{uid} << 32 | uint32_t(pid);
  Entry& entry = peers_[key];
  if (entry.lines == 0 || nowMs - entry.windowStartMs >= windowMs_) {
    // Sweeps leave some: with a 1000 ms window, a sweep at 1000 keeps an entry begun at 500,
    // expired by 1600.
    if (entry.suppressed != 0) ended->push_back({uid, pid, entry.suppressed});
    entry = Entry{uid, pid, nowMs, 0, 0};
  }
  if (entry.lines < burst_) {
    ++entry.lines;
    return true;
  }
  ++entry.suppressed;
  return false;
}

// Reports windows still open too, then forgets every peer.
void LogLimiter::drain(std::vector<Suppressed>* ended) {
  for (const auto& [key, entry] : peers_) {
    if (entry.suppressed != 0) ended->push_back({entry.uid, entry.pid, entry.suppressed});
  }
  peers_.clear();
}

}  // namespace ipcpoke
