#include "transport/socket_wait.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

#include "base/errno_status.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {

status_t waitFor(int socket, short events, int timeoutMs) {
  // poll() skips a negative descriptor instead of flagging it, so without this a wait on one
  // would end as a time-out, or never with no bound.
  if (socket < 0) return BAD_VALUE;
  pollfd entry;
  entry.fd = socket;
  entry.events = events;
  int64_t deadline = timeoutMs >= 0 ? monotonicMs() + timeoutMs : 0;
  int wait = timeoutMs;
  for (;;) {
    entry.revents = 0;
    int ready = ::poll(&entry, 1, wait);
    if (ready > 0) break;
    if (ready == 0) return TIMED_OUT;
    if (errno != EINTR) return statusFromErrno(errno);
    if (timeoutMs >= 0) {
      int64_t left = deadline - monotonicMs();
      if (left <= 0) return TIMED_OUT;
      wait = static_cast<int>(left);
    }
  }
  short revents = entry.revents;
  if (revents & POLLNVAL) return BAD_VALUE;
  bool readable = (events & POLLIN) && (revents & POLLIN);
  if (revents & (POLLHUP | POLLERR)) {
    if (!readable) return DEAD_OBJECT;
    // After a hang-up the socket polls readable even when only the end of stream is left.
    int queued = 0;
    if (::ioctl(socket, FIONREAD, &queued) == 0 && queued == 0) return DEAD_OBJECT;
    return OK;
  }
  return (revents & events) ? OK : DEAD_OBJECT;
}

}  // namespace ipcpoke
