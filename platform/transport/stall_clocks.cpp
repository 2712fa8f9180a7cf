#include "transport/stall_clocks.h"

#include <climits>

namespace ipcpoke {

void StallClocks::started(PeerKey key, int64_t nowMs) {
  if (timeoutMs_ > 0) silent_.push_back({key, nowMs});
}

void StallClocks::noteReceived(PeerKey key, StallState* state, bool partial, int64_t nowMs,
                               bool waiting) {
  if (!partial || !waiting) {
    state->partialSinceMs = 0;
  } else if (state->partialSinceMs == 0) {
    // A clock of 0 would read as none: a clock that starts at 0 starts a millisecond later.
    state->partialSinceMs = nowMs != 0 ? nowMs : 1;
    if (timeoutMs_ > 0) partial_.push_back({key, state->partialSinceMs});
  }
}

int StallClocks::dueIn(int64_t nowMs) const {
  int64_t next = -1;
  if (!silent_.empty()) next = endOf(silent_.front().sinceMs);
  if (!partial_.empty() && (next < 0 || endOf(partial_.front().sinceMs) < next)) {
    next = endOf(partial_.front().sinceMs);
  }
  if (next < 0) return -1;
  if (next <= nowMs) return 0;
  // A wait of more than INT_MAX ms is waited in turns.
  return next - nowMs > INT_MAX ? INT_MAX : int(next - nowMs);
}

void StallClocks::clear() {
  silent_.clear();
  partial_.clear();
}

void StallClocks::shrink() {
  silent_.shrink_to_fit();
  partial_.shrink_to_fit();
}

}  // namespace ipcpoke
