// PeerClock: where the peer engine reads the time its stall clocks and settle intervals run on.
//
// The daemons take the monotonic clock (monotonicPeerClock()); a test passes a clock it moves by
// hand, so that a peer's time-out is reached in-process without waiting it out.
//
// Thread-safety: monotonicPeerClock() any thread; a clock a test makes is the test's to guard.
#ifndef IPCPOKE_TRANSPORT_PEER_CLOCK_H_
#define IPCPOKE_TRANSPORT_PEER_CLOCK_H_

#include <cstdint>

namespace ipcpoke {

class PeerClock {
 public:
  virtual ~PeerClock() = default;
  // Milliseconds, never going back.
  virtual int64_t nowMs() const = 0;
};

// The monotonic clock (transport/monotonic_clock.h); lives as long as the process.
const PeerClock& monotonicPeerClock();

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_PEER_CLOCK_H_
