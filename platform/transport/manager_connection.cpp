// The manager connection.
//
// Descriptor bookkeeping: the kernel delivers a descriptor with the read that holds the first
// byte of the message it was sent with, and ends that read soon after, so the frame a descriptor
// belongs to starts inside that read's byte range. Each descriptor is kept with the range it came
// with and given to the first frame in that range that carries one by protocol.
#include "transport/manager_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "transport/frame_writer.h"
#include "transport/reply_wait.h"
#include "transport/request_timeout.h"

namespace ipcpoke {
namespace {

bool carriesDescriptor(const FrameHeader& header) {
  return header.kind == FRAME_CONNECT || (header.kind == FRAME_LOOKUP_REPLY && header.arg == 0);
}

void sleepBriefly() {
  timespec pause = {0, 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

status_t ManagerConnection::connectTo(const char* path, int timeoutMs, int* error) {
  disconnect();
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = 0;
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  size_t length = path ? strlen(path) : 0;
  if (length == 0 || length >= sizeof(address.sun_path)) {
    *error = ENAMETOOLONG;
    return NOT_CONNECTED;
  }
  memcpy(address.sun_path, path, length);

  UniqueFd socketFd(
      moveAboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
  if (!socketFd.valid()) {
    *error = errno;
    return NOT_CONNECTED;
  }
  Deadline deadline(timeoutMs);
  for (;;) {
    if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
        0) {
      break;
    }
    *error = errno;
    if (errno == EINTR) continue;
    // A Unix socket connects at once or, with the backlog full, answers EAGAIN without queueing
    // the attempt; there is nothing to poll for, so try again shortly.
    if (errno != EAGAIN || deadline.expired()) return NOT_CONNECTED;
    sleepBriefly();
  }
  *error = 0;
  fd_ = std::move(socketFd);
  return OK;
}

void ManagerConnection::disconnect() {
  fd_.reset();
  decoder_ = FrameDecoder(FrameRole::MANAGER_CLIENT);
  received_ = 0;
  frameStart_ = 0;
  for (size_t i = 0; i < heldCount_; ++i) held_[i].fd.reset();
  heldCount_ = 0;
  descriptorDropped_ = false;
}

status_t ManagerConnection::sendFrame(uint8_t kind, uint32_t arg, const uint8_t* payload,
                                      size_t length, const Deadline& deadline) {
  if (!fd_.valid()) return DEAD_OBJECT;
  FrameHeader header;
  header.kind = kind;
  header.arg = arg;
  header.length = static_cast<uint32_t>(length);
  return writeFrame(fd_.get(), header, payload, length, deadline);
}

status_t ManagerConnection::sendFrames(const std::vector<uint8_t>& frames,
                                       const Deadline& deadline) {
  if (!fd_.valid()) return DEAD_OBJECT;
  return writeFrames(fd_.get(), frames.data(), frames.size(), deadline);
}

status_t ManagerConnection::readAvailable() {
  if (!fd_.valid()) return DEAD_OBJECT;
  size_t capacity = 0;
  uint8_t* space = decoder_.writableSpace(&capacity);
  if (space == nullptr || capacity == 0) return PROTOCOL_ERROR;
  // Room for two, so that a second descriptor in one message shows as a fault.
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(fd_.get(), space, capacity, &fds, 2, &truncated);
  // One descriptor per message is all the manager ever sends; more came from a peer this side
  // cannot trust, and what came is closed with `fds`. (Truncated with none installed is this
  // process out of descriptors, handled below.)
  if (fds.size() > 1 || (truncated && !fds.empty())) return PROTOCOL_ERROR;
  if (n == -EAGAIN || n == -EWOULDBLOCK) return NOT_ENOUGH_DATA;
  if (n <= 0) return DEAD_OBJECT;
  decoder_.commit(static_cast<size_t>(n));
  uint64_t begin = received_;
  received_ += static_cast<uint64_t>(n);
  // With no room left in the descriptor table the kernel drops what was sent and says so only by
  // truncating the control data; the frame it came with is kept apart from one sent without.
  if (!fds.empty() || truncated) {
    if (heldCount_ == MAX_HELD_FDS) return PROTOCOL_ERROR;
    held_[heldCount_].fd = fds.empty() ? UniqueFd() : std::move(fds.front());
    held_[heldCount_].begin = begin;
    held_[heldCount_].end = received_;
    ++heldCount_;
  }
  return OK;
}

status_t ManagerConnection::nextFrame(Frame* frame, UniqueFd* descriptor) {
  descriptor->reset();
  descriptorDropped_ = false;
  status_t status = decoder_.nextFrame(frame);
  if (status != OK) return status == NOT_ENOUGH_DATA ? status : PROTOCOL_ERROR;
  uint64_t start = frameStart_;
  frameStart_ += FRAME_HEADER_SIZE + frame->header.length;
  if (carriesDescriptor(frame->header)) {
    // Every descriptor held ends after this frame's start (see below), so the first one came
    // with this frame exactly when it began at or before it.
    if (heldCount_ == 0 || held_[0].begin > start) return PROTOCOL_ERROR;
    *descriptor = std::move(held_[0].fd);
    descriptorDropped_ = !descriptor->valid();
    for (size_t i = 1; i < heldCount_; ++i) held_[i - 1] = std::move(held_[i]);
    --heldCount_;
  }
  // A descriptor whose read ended before the next frame begins belonged to a frame that has gone
  // by without claiming it: one the manager must not attach a descriptor to.
  if (heldCount_ > 0 && held_[0].end <= frameStart_) {
    descriptor->reset();
    return PROTOCOL_ERROR;
  }
  return OK;
}

status_t ManagerConnection::readFrame(Frame* frame, UniqueFd* descriptor,
                                      const Deadline& deadline) {
  for (;;) {
    status_t status = nextFrame(frame, descriptor);
    if (status != NOT_ENOUGH_DATA) return status;
    status = readAvailable();
    if (status == OK) continue;
    if (status != NOT_ENOUGH_DATA) return status;
    status = waitForReply(fd_.get(), deadline);
    // After a hang-up the next read still drains what is left and then reports the end.
    if (status != OK && status != DEAD_OBJECT) return status;
  }
}

status_t ManagerConnection::request(uint8_t kind, uint32_t arg, const uint8_t* payload,
                                    size_t length, Frame* reply, UniqueFd* descriptor,
                                    const Deadline& deadline) {
  status_t status = sendFrame(kind, arg, payload, length, deadline);
  if (status == OK) status = readFrame(reply, descriptor, deadline);
  if (status == OK && reply->header.kind != (kind | FRAME_REPLY_BIT)) status = PROTOCOL_ERROR;
  if (status != OK) {
    disconnect();
    return status;
  }
  // With one request outstanding, no descriptor beyond the reply's own was ever due.
  if (heldCount_ != 0) {
    descriptor->reset();
    disconnect();
    return PROTOCOL_ERROR;
  }
  return OK;
}

}  // namespace ipcpoke
