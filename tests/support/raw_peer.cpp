#include "support/raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipcpoke/ibinder.h"
#include "wire/frame.h"
#include "transport/socket_wait.h"

namespace ipcpoke::support {
namespace {

// Only turns a peer that never answers into a failure; nothing is measured against it.
constexpr int ANSWER_DEADLINE_MS = 20000;
// The kernel's bound on descriptors in one SCM_RIGHTS message.
constexpr int MAX_DESCRIPTORS_PER_MESSAGE = 253;

}  // namespace

status_t FrameReader::next(Frame* frame, UniqueFd* descriptor) {
  for (;;) {
    status_t status = decoder_.nextFrame(frame);
    if (status != NOT_ENOUGH_DATA) return status;
    status = waitFor(fd_, POLLIN, ANSWER_DEADLINE_MS);
    if (status != OK) return status;
    size_t capacity = 0;
    uint8_t* space = decoder_.writableSpace(&capacity);
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t got = recvWithFds(fd_, space, capacity, &fds, 1, &truncated);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) return DEAD_OBJECT;
    decoder_.commit(static_cast<size_t>(got));
    if (!fds.empty() && descriptor != nullptr) *descriptor = std::move(fds.front());
  }
}

status_t receiveFrame(int fd, FrameRole role, Frame* frame, UniqueFd* descriptor) {
  return FrameReader(fd, role).next(frame, descriptor);
}

UniqueFd connectToManager(const std::string& socketPath) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd.valid() || socketPath.size() >= sizeof address.sun_path) return UniqueFd();
  socketPath.copy(address.sun_path, socketPath.size());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd lookUpRaw(int manager, const std::u16string& name) {
  if (!sendWithDescriptors(manager, frameOf(FRAME_LOOKUP, 0, string16Payload(name)), -1, 0)) {
    return UniqueFd();
  }
  Frame reply;
  UniqueFd connection;
  if (receiveFrame(manager, FrameRole::MANAGER_CLIENT, &reply, &connection) != OK ||
      reply.header.kind != FRAME_LOOKUP_REPLY || reply.header.arg != 0) {
    return UniqueFd();
  }
  return connection;
}

bool sendWithDescriptors(int fd, const std::vector<uint8_t>& bytes, int passFd, int copies) {
  if (copies < 0 || copies > MAX_DESCRIPTORS_PER_MESSAGE || (copies > 0 && bytes.empty())) {
    return false;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    iovec iov{const_cast<uint8_t*>(bytes.data()) + sent, bytes.size() - sent};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_DESCRIPTORS_PER_MESSAGE)];
    if (sent == 0 && copies > 0) {
      std::memset(control, 0, sizeof control);
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * copies);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * copies);
      for (int i = 0; i < copies; ++i) {
        std::memcpy(CMSG_DATA(header) + i * sizeof(int), &passFd, sizeof(int));
      }
    }
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool closedWithoutAnswer(int fd) {
  if (waitFor(fd, POLLIN, ANSWER_DEADLINE_MS) == TIMED_OUT) return false;
  char byte;
  ssize_t got;
  do {
    got = recv(fd, &byte, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

bool managerAnswers(int manager) {
  if (!sendWithDescriptors(manager, frameOf(FRAME_LOOKUP, 0, string16Payload(u"no such name")), -1,
                           0)) {
    return false;
  }
  Frame reply;
  return receiveFrame(manager, FrameRole::MANAGER_CLIENT, &reply, nullptr) == OK &&
         reply.header.kind == FRAME_LOOKUP_REPLY &&
         static_cast<status_t>(reply.header.arg) == NAME_NOT_FOUND;
}

bool serviceAnswers(int service) {
  if (!sendWithDescriptors(service, frameOf(FRAME_TRANSACTION, INTERFACE_NAME_QUERY, {}), -1, 0)) {
    return false;
  }
  Frame reply;
  return receiveFrame(service, FrameRole::CLIENT, &reply, nullptr) == OK &&
         reply.header.kind == FRAME_REPLY && reply.header.arg == 0;
}

UniqueFd answeringManagerConnection(const std::string& socketPath) {
  UniqueFd connection = connectToManager(socketPath);
  if (connection.valid() && !managerAnswers(connection.get())) connection.reset();
  return connection;
}

UniqueFd answeringServiceConnection(int lookups, const std::u16string& name) {
  UniqueFd connection = lookUpRaw(lookups, name);
  if (connection.valid() && !serviceAnswers(connection.get())) connection.reset();
  return connection;
}

}  // namespace ipcpoke::support
