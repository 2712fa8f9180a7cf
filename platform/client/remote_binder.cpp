#include "client/remote_binder.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ipcpoke/parcel.h"
#include "transport/frame_writer.h"
#include "transport/reply_wait.h"
#include "transport/request_timeout.h"

namespace ipcpoke {

RemoteBinder::RemoteBinder(UniqueFd connection, int timeoutMs, HostKey host)
    : connection_(std::move(connection)), timeoutMs_(timeoutMs), host_(host) {}

status_t RemoteBinder::probe(int waitMs) {
  int timeoutMs = timeoutMs_;
  timeoutMs_ = waitMs;
  Parcel empty;
  Parcel reply;
  status_t status = sendTransaction(INTERFACE_NAME_QUERY, empty, &reply, 0);
  timeoutMs_ = timeoutMs;
  return status;
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  Parcel discarded;
  if (reply == nullptr) reply = &discarded;
  reply->freeData();
  if (data.errorCheck() != OK) return data.errorCheck();
  // Checked before anything leaves: a truncated request would look complete to the service.
  if (data.dataSize() > Parcel::MAX_SIZE) return TOO_LARGE;
  // No transaction flag is defined; a service would drop the connection for one.
  if (flags != 0) return BAD_VALUE;
  if (!connection_.valid()) return DEAD_OBJECT;

  Deadline deadline(timeoutMs_);
  Frame frame;
  status_t status = sendRequest(code, data, flags, deadline);
  if (status == OK) status = receiveReply(&frame, deadline);
  // The host is judged by whether it answers at all, whatever the answer says.
  if (status == TIMED_OUT) markHostHung(host_);
  if (status == OK) markHostAnswered(host_);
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
  FrameHeader header;
  header.kind = FRAME_TRANSACTION;
  header.flags = static_cast<uint16_t>(flags);
  header.arg = code;
  header.length = static_cast<uint32_t>(data.dataSize());
  return writeFrame(connection_.get(), header, data.data(), data.dataSize(), deadline);
}

status_t RemoteBinder::receiveReply(Frame* frame, const Deadline& deadline) {
  for (;;) {
    status_t status = decoder_.nextFrame(frame);
    if (status == OK) return frame->header.kind == FRAME_REPLY ? OK : PROTOCOL_ERROR;
    if (status != NOT_ENOUGH_DATA) return PROTOCOL_ERROR;

    size_t capacity = 0;
    uint8_t* space = decoder_.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) return PROTOCOL_ERROR;
    // No descriptor travels on a service connection: one that arrives (closed with `fds`) means
    // the service is broken or hostile, and the connection is given up.
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t n = recvWithFds(connection_.get(), space, capacity, &fds, 1, &truncated, MSG_DONTWAIT);
    if (!fds.empty() || truncated) return PROTOCOL_ERROR;
    if (n > 0) {
      decoder_.commit(static_cast<size_t>(n));
      continue;
    }
    if (n != -EAGAIN) return DEAD_OBJECT;
    status = waitForReply(connection_.get(), deadline);
    if (status != OK) return status;
  }
}

}  // namespace ipcpoke
