#include "client/remote_binder.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/reply_wait.h"
#include "client/request_timeout.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke {

RemoteBinder::RemoteBinder(UniqueFd connection, int timeoutMs)
    : connection_(std::move(connection)), timeoutMs_(timeoutMs) {}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  Parcel discarded;
  if (reply == nullptr) reply = &discarded;
  reply->freeData();
  if (data.errorCheck() != OK) return data.errorCheck();
  // Checked before anything leaves: a truncated request would look complete to the service.
  if (data.dataSize() > Parcel::MAX_SIZE) return TOO_LARGE;
  if (flags > UINT16_MAX) return BAD_VALUE;
  if (!connection_.valid()) return DEAD_OBJECT;

  Deadline deadline(timeoutMs_);
  Frame frame;
  status_t status = sendRequest(code, data, flags, deadline);
  if (status == OK) status = receiveReply(&frame, deadline);
  if (status == OK) {
    status_t remote = static_cast<status_t>(frame.header.arg);
    // A failure carries no reply, and statuses are never positive; anything else is not a reply
    // this side can trust.
    if (remote > 0 || (remote != OK && frame.header.length != 0)) {
      status = PROTOCOL_ERROR;
    } else if (remote != OK) {
      return remote;
    }
  }
  if (status != OK) {
    connection_.reset();
    return status;
  }
  // Bytes beyond the one reply were never asked for; whatever they are, the stream is no longer
  // in step, so this reply is the last one on the connection.
  if (decoder_.pendingBytes() != 0) connection_.reset();
  return reply->setData(frame.payload.data(), frame.payload.size());
}

status_t RemoteBinder::sendRequest(uint32_t code, const Parcel& data, uint32_t flags,
                                   const Deadline& deadline) {
  uint8_t header[FRAME_HEADER_SIZE];
  FrameHeader fields;
  fields.kind = FRAME_TRANSACTION;
  fields.flags = static_cast<uint16_t>(flags);
  fields.arg = code;
  fields.length = static_cast<uint32_t>(data.dataSize());
  encodeFrameHeader(fields, header);

  uint8_t* payload = const_cast<uint8_t*>(data.data());
  size_t length = data.dataSize();
  size_t total = sizeof(header) + length;
  size_t sent = 0;
  while (sent < total) {
    iovec pending[2];
    int count = 0;
    if (sent < sizeof(header)) {
      pending[count++] = {header + sent, sizeof(header) - sent};
      if (length > 0) pending[count++] = {payload, length};
    } else {
      pending[count++] = {payload + (sent - sizeof(header)), total - sent};
    }
    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = pending;
    message.msg_iovlen = count;
    ssize_t n = sendmsg(connection_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      status_t waited = waitFor(connection_.get(), POLLOUT, deadline.remainingMs());
      // A hang-up shows on the next send as EPIPE.
      if (waited != OK && waited != DEAD_OBJECT) return waited;
      continue;
    }
    return DEAD_OBJECT;
  }
  return OK;
}

status_t RemoteBinder::receiveReply(Frame* frame, const Deadline& deadline) {
  for (;;) {
    status_t status = decoder_.nextFrame(frame);
    if (status == OK) return frame->header.kind == FRAME_REPLY ? OK : PROTOCOL_ERROR;
    if (status != NOT_ENOUGH_DATA) return PROTOCOL_ERROR;

    size_t capacity = 0;
    uint8_t* space = decoder_.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) return PROTOCOL_ERROR;
    // No control buffer: a descriptor a service attaches is released by the kernel, never
    // installed in this process.
    ssize_t n = recv(connection_.get(), space, capacity, MSG_DONTWAIT);
    if (n > 0) {
      decoder_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return DEAD_OBJECT;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return DEAD_OBJECT;
    status = waitForReply(connection_.get(), deadline);
    if (status != OK) return status;
  }
}

}  // namespace ipcpoke
