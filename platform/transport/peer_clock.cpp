/*
 * Adapts monotonicMs() to the PeerClock interface through one stateless object that callers share
 * by const reference.
 */
#include "transport/peer_clock.h"

#include "transport/monotonic_clock.h"

namespace ipcpoke {
namespace {

class MonotonicPeerClock final : public PeerClock {
 public:
  int64_t nowMs() const override { return monotonicMs(); }
};

}  // namespace

const PeerClock& monotonicPeerClock() {
  static const MonotonicPeerClock clock;
  return clock;
}

}  // namespace ipcpoke
