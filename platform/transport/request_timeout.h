// How long the platform waits for a peer, and a deadline clock for waits that span several polls.
//
// requestTimeoutMs() reads IPCPOKE_TIMEOUT_MS each time it is called (a positive decimal number of
// milliseconds; anything else means DEFAULT_TIMEOUT_MS), so a process can change it between calls
// and every new handle or manager connection picks the value up. Deadline measures on the
// monotonic clock so that wall-clock changes neither shorten nor stretch a wait.
//
// Thread-safety: requestTimeoutMs() reads the environment and so shares its rules (no concurrent
// setenv); a Deadline is a plain value.
#ifndef IPCPOKE_TRANSPORT_REQUEST_TIMEOUT_H_
#define IPCPOKE_TRANSPORT_REQUEST_TIMEOUT_H_

#include <cstdint>

#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {

int requestTimeoutMs();

class Deadline {
 public:
  explicit Deadline(int timeoutMs) : end_(monotonicMs() + timeoutMs) {}
  // Milliseconds left, never negative; 0 once the deadline has passed.
  int remainingMs() const;
  bool expired() const { return remainingMs() == 0; }

 private:
  int64_t end_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_REQUEST_TIMEOUT_H_
