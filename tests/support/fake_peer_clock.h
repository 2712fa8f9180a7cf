// FakePeerClock: a PeerClock a test moves by hand, so a time-out of the peer engine is reached
// without waiting it out. Read from the loop's thread while the test's thread moves it.
//
// Thread-safety: any thread.
#ifndef IPCPOKE_TESTS_SUPPORT_FAKE_PEER_CLOCK_H_
#define IPCPOKE_TESTS_SUPPORT_FAKE_PEER_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "transport/peer_clock.h"

namespace ipcpoke::support {

class FakePeerClock final : public PeerClock {
 public:
  explicit FakePeerClock(int64_t startMs = 1000) : now_(startMs) {}
  int64_t nowMs() const override { return now_.load(); }
  void advance(int64_t ms) { now_ += ms; }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_FAKE_PEER_CLOCK_H_
