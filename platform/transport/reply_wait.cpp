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

}  // namespace

status_t waitForReply(int socket, const Deadline& deadline) {
  pollfd entry{socket, POLLIN, 0};
  int64_t start = monotonicNs();
  do {
    int ready = ::poll(&entry, 1, 0);
    // Plain data needs no second look; a hang-up or an error is left to waitFor, which reads
    // those events the same way a sleeping wait would.
    if (ready > 0 && entry.revents == POLLIN) return OK;
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
    // A Unix socket wakes its peer with a hint that the sender is about to wait, so the scheduler
    // often queues the peer on this very CPU: without the yield the watch would hold it off for
    // the whole window. With nothing else queued here the yield returns at once.
    sched_yield();
  } while (monotonicNs() - start < REPLY_SPIN_NS);
  return waitFor(socket, POLLIN, deadline.remainingMs());
}

}  // namespace ipcpoke
