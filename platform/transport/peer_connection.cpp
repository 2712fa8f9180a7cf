#include "transport/peer_connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <vector>

#include "wire/socket_io.h"

namespace ipcpoke {

Received PeerConnection::receive(size_t* received, size_t* room, int flags) {
  size_t capacity = 0;
  uint8_t* space = decoder_.writableSpace(&capacity);
  if (space == nullptr || capacity == 0) return Received::BUFFER_EXHAUSTED;
  // Room for one descriptor: any is a fault of the peer, and whatever came is closed with `fds`.
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(fd_.get(), space, capacity, &fds, 1, &truncated, flags);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return Received::NOTHING;
  if (n == -ECONNRESET) return Received::RESET;
  if (n < 0) return Received::FAILED;
  if (!fds.empty() || truncated) return Received::DESCRIPTOR;
  if (n == 0) return decoder_.pendingBytes() != 0 ? Received::END_MID_FRAME : Received::END;
  decoder_.commit(size_t(n));
  *received = size_t(n);
  *room = capacity;
  return Received::BYTES;
}

size_t PeerConnection::settleInFlight() {
  if (inFlightFds_ == 0) return 0;
  // SIOCOUTQ on a Unix stream socket counts what was sent and not yet read by the peer; at 0 the
  // peer has taken every descriptor sent with it.
  int unread = 0;
  if (ioctl(fd_.get(), SIOCOUTQ, &unread) != 0 || unread != 0) return 0;
  size_t settled = inFlightFds_;
  inFlightFds_ = 0;
  return settled;
}

void PeerConnection::close() {
  fd_.reset();
  out_.clear();
  inFlightFds_ = 0;
}

}  // namespace ipcpoke
