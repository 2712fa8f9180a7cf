#include "transport/reply_wait.h"

#include <poll.h>
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "transport/request_timeout.h"
#include "wire/socket_io.h"
#include "transport/socket_wait.h"

namespace ipcpoke {
namespace {

int64_t monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Asked at every wait, not once: a thread may be pinned after its first request, and a thread
// confined to one CPU would spin on the very CPU its peer needs.
bool mayRunOnSeveralCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) > 1;
}

}  // namespace

status_t waitForReply(int socket, const Deadline& deadline) {
  if (mayRunOnSeveralCpus()) {
    pollfd entry{socket, POLLIN, 0};
    int64_t start = monotonicNs();
    do {
      int ready = ::poll(&entry, 1, 0);
      // waitFor then reads the events the same way a sleeping wait would.
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) break;
      // A Unix socket wakes its peer with a hint that the sender is about to wait, so the
      // scheduler often queues the peer on this very CPU: without the yield the watch would hold
      // it off for the whole window. With nothing else queued here the yield returns at once.
      sched_yield();
    } while (monotonicNs() - start < REPLY_SPIN_NS);
  }
  return waitFor(socket, POLLIN, deadline.remainingMs());
}

}  // namespace ipcpoke
