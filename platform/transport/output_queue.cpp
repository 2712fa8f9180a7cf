#include "transport/output_queue.h"

#include <sys/socket.h>

#include <cerrno>

namespace ipcpoke {

void OutputQueue::clear() {
  // A large reply's room is given back once it is out, so an idle peer costs no more than a
  // fresh one, and what its uid is charged falls with it.
  if (bytes.capacity() > COMPACT_THRESHOLD) {
    std::vector<uint8_t>().swap(bytes);
  } else {
    bytes.clear();
  }
  sent = 0;
}

bool OutputQueue::flush(int socket) {
  while (pending()) {
    ssize_t n = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (!pending()) {
    clear();
  } else if (sent >= COMPACT_THRESHOLD) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
    sent = 0;
  }
  return true;
}

}  // namespace ipcpoke
