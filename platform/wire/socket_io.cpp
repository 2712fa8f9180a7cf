// sendmsg/recvmsg with SCM_RIGHTS.
#include "wire/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipcpoke {

ssize_t sendWithFd(int socket, const void* bytes, size_t length, int passFd) {
  iovec iov;
  iov.iov_base = const_cast<void*>(bytes);
  iov.iov_len = length;
  // A negative passFd gives a count of 0, so the pointer to it is not read.
  return sendWithFds(socket, &iov, 1, &passFd, passFd >= 0 ? 1 : 0);
}

ssize_t sendWithFds(int socket, const iovec* parts, size_t count, const int* fds, size_t fdCount,
                    int flags) {
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += parts[i].iov_len;
  // A descriptor must ride on a byte.
  if ((fdCount > 0 && length == 0) || fdCount >= RECV_FD_ROOM) return -EINVAL;
  if (count == 1 && fdCount == 0) {
    // One buffer alone: send(2) spares the kernel copying a message header and its vector in,
    // about 0.1 us of a reply's round trip.
    for (;;) {
      ssize_t sent = ::send(socket, parts[0].iov_base, parts[0].iov_len, MSG_NOSIGNAL | flags);
      if (sent >= 0) return sent;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return -EAGAIN;
      return -errno;
    }
  }
  msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * RECV_FD_ROOM)];
  if (fdCount > 0) {
    std::memset(control, 0, CMSG_SPACE(sizeof(int) * fdCount));
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * fdCount);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fdCount);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * fdCount);
  }
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | flags);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
}

ssize_t recvWithFds(int socket, void* bytes, size_t length, std::vector<UniqueFd>* fds,
                    size_t maxFds, bool* truncated, int flags) {
  iovec iov;
  iov.iov_base = bytes;
  iov.iov_len = length;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * RECV_FD_ROOM)];
  msghdr message;
  ssize_t received;
  for (;;) {
    // Rebuilt for each attempt, since recvmsg writes its results into the same header,
    // msg_controllen among them.
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // The flag marks descriptors close-on-exec as they are created, leaving no gap in which
    // another thread's fork and exec could inherit one.
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    if (received >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
  if (truncated != nullptr) *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  // Runs after a truncation too: the descriptors that did arrive are already open in this process.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
       cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    if (cmsg->cmsg_len < CMSG_LEN(0)) continue;
    // On 64-bit Linux CMSG_LEN(0) is 16, so a cmsg_len of 28 gives (28 - 16) / 4 = 3. The check
    // above keeps the unsigned subtraction from wrapping.
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(cmsg);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      // Descriptors already in the list count towards `maxFds`; with no list, each one that
      // arrives is closed.
      if (fds != nullptr && fds->size() < maxFds) {
        fds->emplace_back(moveAboveStandardStreams(fd));
      } else {
        ::close(fd);
      }
    }
  }
  return received;
}
}  // namespace ipcpoke
