#include "support/manager_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transport/monotonic_clock.h"
#include "transport/socket_wait.h"
#include "wire/socket_io.h"

namespace ipcpoke::support {
namespace {

// Only turns a manager that never answers into a failure; nothing is measured against it.
constexpr int WAIT_MS = 20000;

}  // namespace

ManagerPeer::ManagerPeer(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t size = std::min(path.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path, path.data(), size);
  // A leading '@' selects an abstract address: "@x" becomes a zero byte and 'x', with a length of
  // two path bytes. A file path counts its terminating zero as well.
  bool abstract = !path.empty() && path[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size + (abstract ? 0 : 1));
  fd_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd_.reset();
}

bool ManagerPeer::sendBytes(const std::vector<uint8_t>& bytes, int passFd) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The descriptor goes with the first piece only; repeating it after a short send would deliver
    // it twice.
    ssize_t sent =
        sendWithFd(fd_.get(), bytes.data() + done, bytes.size() - done, done == 0 ? passFd : -1);
    if (sent <= 0) return false;
    done += size_t(sent);
  }
  return true;
}

bool ManagerPeer::send(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload,
                       int passFd) {
  return sendBytes(frameOf(kind, arg, payload), passFd);
}

status_t ManagerPeer::receive(Frame* frame, UniqueFd* fd) {
  for (;;) {
    status_t status = decoder_.nextFrame(frame);
    if (status == OK) {
      // Only CONNECT and a successful lookup reply own a descriptor. Descriptors queue in order of
      // arrival, so the front one belongs to this frame; it is closed here when the caller passes
      // no `fd`.
      bool carriesFd = frame->header.kind == FRAME_CONNECT ||
                       (frame->header.kind == FRAME_LOOKUP_REPLY && frame->header.arg == 0);
      if (carriesFd) {
        if (fds_.empty()) return BAD_VALUE;
        if (fd) *fd = std::move(fds_.front());
        fds_.pop_front();
      }
      return OK;
    }
    // Anything but a shortage of bytes ends the call; a shortage means reading more and decoding
    // again.
    if (status != NOT_ENOUGH_DATA) return status;
    status = waitFor(fd_.get(), POLLIN, WAIT_MS);
    if (status == TIMED_OUT) return status;
    size_t capacity = 0;
    uint8_t* space = decoder_.writableSpace(&capacity);
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t received = recvWithFds(fd_.get(), space, capacity, &fds, 16, &truncated);
    if (received == -EAGAIN || received == -EINTR) continue;
    // End of stream and a receive error both count as a lost manager.
    if (received <= 0) return DEAD_OBJECT;
    decoder_.commit(size_t(received));
    for (UniqueFd& each : fds) fds_.push_back(std::move(each));
  }
}

status_t ManagerPeer::request(uint8_t kind, uint32_t arg, const std::vector<uint8_t>& payload,
                              Frame* reply, UniqueFd* fd) {
  if (!send(kind, arg, payload)) return DEAD_OBJECT;
  Frame frame;
  status_t status;
  // A registrant's CONNECT frames may arrive between its request and the reply.
  while ((status = receive(&frame, fd)) == OK && frame.header.kind == FRAME_CONNECT) {
    ++connectsSkipped_;
  }
  if (status != OK) return status;
  if (frame.header.kind != (kind | FRAME_REPLY_BIT)) return PROTOCOL_ERROR;
  if (reply) *reply = frame;
  // Gives the manager's own status, cast back to signed. A DEAD_OBJECT from request() can thus be
  // the manager's answer as well as a failed connection; `reply` is filled only in the first case.
  return status_t(frame.header.arg);
}

status_t ManagerPeer::registerName(const std::u16string& name, uint32_t objectId) {
  return request(FRAME_REGISTER, objectId, string16Payload(name));
}

status_t ManagerPeer::lookup(const std::u16string& name, UniqueFd* fd) {
  return request(FRAME_LOOKUP, 0, string16Payload(name), nullptr, fd);
}

// Reads and discards frames until the connection ends. A time-out or a malformed frame answers
// false, as neither shows that the manager hung up.
bool ManagerPeer::droppedByManager() {
  Frame frame;
  status_t status;
  while ((status = receive(&frame)) == OK) {
  }
  return status == DEAD_OBJECT;
}

// Uses up the CONNECT frames that request() skipped before reading new ones: with a count of 3 and
// 2 skipped, it reads one frame. Their descriptors are closed.
status_t ManagerPeer::awaitConnects(size_t count) {
  for (; count > 0; --count) {
    if (connectsSkipped_ > 0) {
      --connectsSkipped_;
      continue;
    }
    Frame frame;
    status_t status = receive(&frame);
    if (status != OK) return status;
    if (frame.header.kind != FRAME_CONNECT) return PROTOCOL_ERROR;
  }
  return OK;
}

// Each try makes a new connection, since a failed one cannot be used again. Only NAME_NOT_FOUND
// counts as being served, so no service may be registered as "x".
bool servedEventually(const std::string& path) {
  for (int64_t deadline = monotonicMs() + WAIT_MS; monotonicMs() < deadline;) {
    ManagerPeer peer(path);
    if (peer.lookup(u"x") == NAME_NOT_FOUND) return true;
    usleep(1000);
  }
  return false;
}

// Returns the first status other than OK, which may also be a lost connection, so callers compare
// it with the one they expect. OK means the name was still there at the deadline.
status_t lookupUntilGone(ManagerPeer* client, const std::u16string& name) {
  status_t status = OK;
  for (int64_t deadline = monotonicMs() + WAIT_MS; status == OK && monotonicMs() < deadline;) {
    status = client->lookup(name);
    if (status == OK) usleep(1000);
  }
  return status;
}

}  // namespace ipcpoke::support
