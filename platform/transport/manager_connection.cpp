// The manager connection.
//
// Descriptor bookkeeping: the kernel delivers the descriptors of a message with the read that
// holds the message's first byte, and ends that read at the message's end, so the frames they
// belong to start inside that read's byte range. Each descriptor is kept with the range it came
// with and given, in order, to the frames in that range that carry one by protocol. A read that
// filled its room may have stopped inside the message; the frames of a batch then start in the
// reads that follow.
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

// One more than a batch must reach this side for too many to show.
static_assert(RECV_FD_ROOM > MAX_CONNECT_BATCH);

bool carriesDescriptor(const FrameHeader& header) {
  // A WATCH_CONTROL that starts a watch (it has a payload) brings the socket to report to.
  return header.kind == FRAME_CONNECT || (header.kind == FRAME_LOOKUP_REPLY && header.arg == 0) ||
         (header.kind == FRAME_WATCH_REPLY && header.arg == 0) ||
         (header.kind == FRAME_WATCH_CONTROL && header.length != 0);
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
  while (heldCount_ > 0) popHeld();
  heldFirst_ = 0;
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
  // Room for one more than a batch, so that too many shows as a fault.
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(fd_.get(), space, capacity, &fds, MAX_CONNECT_BATCH + 1, &truncated);
  // More than a batch came from a peer this side cannot trust, and what came is closed with
  // `fds`. Truncated with fewer installed than the room is this process out of descriptors,
  // handled below.
  if (fds.size() > MAX_CONNECT_BATCH) return PROTOCOL_ERROR;
  if (n == -EAGAIN || n == -EWOULDBLOCK) return NOT_ENOUGH_DATA;
  if (n <= 0) return DEAD_OBJECT;
  decoder_.commit(static_cast<size_t>(n));
  uint64_t begin = received_;
  received_ += static_cast<uint64_t>(n);
  if (fds.empty() && !truncated) return OK;
  // With no room left in the descriptor table the kernel drops what it could not install and says
  // so only by truncating the control data; a marker stands for what was dropped, so the frames it
  // came with are kept apart from ones sent without.
  size_t arrived = fds.size() + (truncated ? 1 : 0);
  if (heldCount_ + arrived > MAX_HELD_FDS) return PROTOCOL_ERROR;
  bool batched = arrived > 1;
  uint64_t end = batched && static_cast<size_t>(n) == capacity ? UINT64_MAX : received_;
  for (size_t i = 0; i < arrived; ++i) {
    ArrivedFd& slot = held_[(heldFirst_ + heldCount_) % MAX_HELD_FDS];
    slot.fd = i < fds.size() ? std::move(fds[i]) : UniqueFd();
    slot.begin = begin;
    slot.end = slot.fd.valid() ? end : received_;
    slot.batched = batched;
    ++heldCount_;
  }
  return OK;
}

void ManagerConnection::popHeld() {
  heldFront().fd.reset();
  heldFirst_ = (heldFirst_ + 1) % MAX_HELD_FDS;
  --heldCount_;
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
    if (heldCount_ == 0 || heldFront().begin > start) return PROTOCOL_ERROR;
    // Several descriptors in one message are a batch of CONNECT frames and nothing else.
    if (heldFront().batched && frame->header.kind != FRAME_CONNECT) return PROTOCOL_ERROR;
    if (heldFront().fd.valid()) {
      *descriptor = std::move(heldFront().fd);
      popHeld();
    } else {
      // The marker stays for the other frames of its read whose descriptors were dropped too.
      descriptorDropped_ = true;
    }
  }
  while (heldCount_ > 0 && !heldFront().fd.valid() && heldFront().end <= frameStart_) popHeld();
  // A descriptor whose read ended before the next frame begins belonged to a frame that has gone
  // by without claiming it: one the manager must not attach a descriptor to.
  if (heldCount_ > 0 && heldFront().end <= frameStart_) {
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
