/*
 * Pushes bytes into a socket until all are out or a failure ends the call. Both writers advance a
 * `sent` offset over non-blocking sends and hand one that took nothing to settleFailedSend, which
 * waits for room and decides between retrying and giving up. The deadline is consulted only there,
 * so a socket that keeps taking bytes never times out.
 */
#include "transport/frame_writer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "transport/request_timeout.h"
#include "wire/socket_io.h"
#include "transport/socket_wait.h"

namespace ipcpoke {

namespace {

// After a send that took nothing: OK to send again (interrupted, or the socket drained within
// the deadline), or the status to end with.
status_t settleFailedSend(ssize_t n, int socket, const Deadline& deadline) {
  if (n < 0 && errno == EINTR) return OK;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    status_t waited = waitFor(socket, POLLOUT, deadline.remainingMs());
    // A hang-up shows on the next send as EPIPE.
    if (waited != OK && waited != DEAD_OBJECT) return waited;
    return OK;
  }
  return DEAD_OBJECT;
}

}  // namespace

status_t writeFrame(int socket, const FrameHeader& header, const uint8_t* payload, size_t length,
                    const Deadline& deadline) {
  uint8_t encoded[FRAME_HEADER_SIZE];
  encodeFrameHeader(header, encoded);
  // iov_base is not const, though sendmsg only reads through it.
  uint8_t* body = const_cast<uint8_t*>(payload);
  const size_t total = sizeof(encoded) + length;
  size_t sent = 0;
  while (sent < total) {
    iovec pending[2];
    int count = 0;
    if (sent < sizeof(encoded)) {
      pending[count++] = {encoded + sent, sizeof(encoded) - sent};
      if (length > 0) pending[count++] = {body, length};
    } else {
      // With 10 payload bytes of 100 already out, this leaves body + 10 and 90 bytes.
      pending[count++] = {body + (sent - sizeof(encoded)), total - sent};
    }
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = pending;
    message.msg_iovlen = count;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE; MSG_DONTWAIT keeps even a
    // blocking socket from waiting here, past the deadline.
    ssize_t n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    status_t settled = settleFailedSend(n, socket, deadline);
    if (settled != OK) return settled;
  }
  return OK;
}

status_t writeFrames(int socket, const uint8_t* frames, size_t length, const Deadline& deadline) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(socket, frames + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    status_t settled = settleFailedSend(n, socket, deadline);
    if (settled != OK) return settled;
  }
  return OK;
}

}  // namespace ipcpoke
