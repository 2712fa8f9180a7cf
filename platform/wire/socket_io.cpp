// sendmsg/recvmsg with SCM_RIGHTS.
#include "wire/socket_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipcpoke {
namespace {

// A peer may attach more than one descriptor to a message, in more than one cmsg; room for a
// few lets us take them all and close the extras instead of letting the kernel truncate.
constexpr size_t RECV_FD_ROOM = 16;

}  // namespace

ssize_t sendWithFd(int socket, const void* bytes, size_t length, int passFd) {
  if (passFd >= 0 && length == 0) return -EINVAL;  // a descriptor must ride on a byte
  iovec iov;
  iov.iov_base = const_cast<void*>(bytes);
  iov.iov_len = length;
  msghdr message;
  std::memset(&message, 0, sizeof(message));
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (passFd >= 0) {
    std::memset(control, 0, sizeof(control));
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &passFd, sizeof(int));
  }
  for (;;) {
    ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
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
    std::memset(&message, 0, sizeof(message));
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    if (received >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
  if (truncated != nullptr) *truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr;
       cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    if (cmsg->cmsg_len < CMSG_LEN(0)) continue;
    size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(cmsg);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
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
