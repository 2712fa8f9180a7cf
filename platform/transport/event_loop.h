// EventLoop: the epoll set a daemon's one loop thread waits on, and the bookkeeping of what it
// watches for each descriptor.
//
// Each descriptor is watched under a 64-bit tag of the owner's choosing (a connection's id or
// slot, or a fixed tag for a signal or wake-up descriptor), level-triggered, so work a wake-up
// leaves undone brings the loop back. watch() changes what a peer is watched for only when it
// differs from what the peer's `watched` says is asked already: a daemon asks after every
// request, and most of the time nothing changes.
//
// Ownership: owns the epoll descriptor, not the descriptors it watches.
// Thread-safety: none; one thread runs the loop. (epoll itself may be changed from any thread,
// but nothing here relies on that.)
#ifndef IPCPOKE_TRANSPORT_EVENT_LOOP_H_
#define IPCPOKE_TRANSPORT_EVENT_LOOP_H_

#include <sys/epoll.h>

#include <cstdint>

#include "ipcpoke/status.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

class EventLoop {
 public:
  // Makes the epoll set: OK or the failure.
  status_t open();
  bool isOpen() const { return epoll_.valid(); }
  void close() { epoll_.reset(); }

  // Starts watching `fd` for `events` under `tag`; false when epoll refused it.
  bool add(int fd, uint64_t tag, uint32_t events);
  // Watches `fd` for `events` from now on when `*watched` says otherwise, and records it there;
  // false when epoll refused (the descriptor is then watched as before).
  bool watch(int fd, uint64_t tag, uint32_t events, uint32_t* watched);
  // Stops watching `fd`.
  void remove(int fd);

  // Waits up to `timeoutMs` (-1: no limit) for events: their count, or -errno (-EINTR for a
  // signal, which a loop simply waits again for).
  int wait(epoll_event* events, int capacity, int timeoutMs);

 private:
  UniqueFd epoll_;
};

// The sooner of two waits in milliseconds, where -1 is no limit.
constexpr int soonerWait(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_EVENT_LOOP_H_
