// StallClocks: the two clocks that end a peer which holds a daemon's room without using it.
//
// A peer that has sent no whole request this long after it connected, or has held a request half
// sent this long, is due to be dropped: such a peer costs a connection and a request buffer, and
// nothing else ever ends it. One time-out holds for every peer of a daemon (the manager's and the
// service host's differ: a parameter of each), so the clocks start in the order they end, and
// each of the two queues is checked only at its front, whatever the number of peers.
//
// A peer's own StallState says where it stands; the queues only remember when each clock began.
// An entry whose peer has since spoken, finished its request or gone is passed over when it comes
// due, so nothing has to be taken out of the middle of a queue.
//
// Whether a request held back is "half sent" is the owner's to say: the service host stops the
// clock while it is itself holding back requests it has already read in full (see
// noteReceived's `waiting`).
//
// Ownership: holds keys, never the peers. Thread-safety: none; one event loop owns it.
#ifndef IPCPOKE_TRANSPORT_STALL_CLOCKS_H_
#define IPCPOKE_TRANSPORT_STALL_CLOCKS_H_

#include <cstdint>
#include <deque>

namespace ipcpoke {

// Where one peer stands with its clocks.
struct StallState {
  bool spoke = false;          // a whole request has arrived
  int64_t partialSinceMs = 0;  // when the request now half in began to arrive; 0 for none
};

// Names a peer to its owner: `slot` where the owner keeps it, `serial` to tell it from a later
// peer in the same slot (0 where slots are never reused).
struct PeerKey {
  uint64_t slot = 0;
  uint64_t serial = 0;
};

enum class Stall {
  SILENT,   // sent no whole request in time
  PARTIAL,  // held a request half sent too long
};

class StallClocks {
 public:
  // `timeoutMs` 0 or less: no peer is ever due.
  explicit StallClocks(int64_t timeoutMs = 0) : timeoutMs_(timeoutMs) {}

  int64_t timeoutMs() const { return timeoutMs_; }
  void setTimeout(int64_t timeoutMs) { timeoutMs_ = timeoutMs; }

  // A peer arrived at `nowMs`: its silence clock starts.
  void started(PeerKey key, int64_t nowMs);
  // A whole request of the peer arrived: it has spoken, and the next request starts its clock.
  static void requestArrived(StallState* state) {
    state->spoke = true;
    state->partialSinceMs = 0;
  }
  // After the peer's bytes were taken: `partial` when part of a request is buffered. `waiting`
  // false stops the clock although bytes are buffered (the daemon is not waiting for the peer).
  void noteReceived(PeerKey key, StallState* state, bool partial, int64_t nowMs,
                    bool waiting = true);

  // Hands each peer that is due at `nowMs` to `drop(key, Stall)`, once; `find(key)` gives its
  // StallState, or null when the peer is gone (or is past stalling, say closed for reading).
  // Answers the milliseconds until the next may be due, or -1 for none.
  template <typename Find, typename Drop>
  int expire(int64_t nowMs, Find&& find, Drop&& drop);

  // Forgets every clock; the queues give their room back.
  void clear();
  void shrink();

 private:
  struct Clock {
    PeerKey key;
    int64_t sinceMs;
  };
  // When a clock that began at `sinceMs` ends: a time-out too long to add ends never.
  int64_t endOf(int64_t sinceMs) const {
    return sinceMs > INT64_MAX - timeoutMs_ ? INT64_MAX : sinceMs + timeoutMs_;
  }
  int dueIn(int64_t nowMs) const;

  int64_t timeoutMs_;
  std::deque<Clock> silent_;   // in the order the peers arrived
  std::deque<Clock> partial_;  // in the order their partial requests began
};

template <typename Find, typename Drop>
int StallClocks::expire(int64_t nowMs, Find&& find, Drop&& drop) {
  if (timeoutMs_ <= 0) {
    clear();
    return -1;
  }
  while (!silent_.empty() && endOf(silent_.front().sinceMs) <= nowMs) {
    PeerKey key = silent_.front().key;
    silent_.pop_front();
    const StallState* state = find(key);
    if (state != nullptr && !state->spoke) drop(key, Stall::SILENT);
  }
  while (!partial_.empty() && endOf(partial_.front().sinceMs) <= nowMs) {
    Clock clock = partial_.front();
    partial_.pop_front();
    const StallState* state = find(clock.key);
    if (state != nullptr && state->partialSinceMs == clock.sinceMs) drop(clock.key, Stall::PARTIAL);
  }
  return dueIn(nowMs);
}

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_STALL_CLOCKS_H_
