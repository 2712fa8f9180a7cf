#include "client/remote_binder.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "client/death_watch.h"
#include "ipcpoke/parcel.h"
#include "transport/frame_writer.h"
#include "transport/reply_wait.h"
#include "transport/request_timeout.h"

namespace ipcpoke {

namespace {

// receiveReply's answer, when not waiting, for a reply not complete yet: no status of the
// platform, so it cannot be mistaken for one a service answered.
constexpr status_t WOULD_BLOCK_STATUS = 1;

}  // namespace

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

RemoteBinder::~RemoteBinder() {
  if (deathWatches_.empty()) return;
  DeathWatcher* watcher = DeathWatcher::instance();
  for (uint64_t watch : deathWatches_) watcher->unwatch(watch);
}

void RemoteBinder::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

void RemoteBinder::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  released_.notify_one();
}

void RemoteBinder::giveUp() {
  // Taken out under the lock watchDeath() and replyDescriptor() read it under, and closed after.
  UniqueFd closing;
  std::vector<uint64_t> watches;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing = std::move(connection_);
    watches.swap(deathWatches_);
  }
  closing.reset();
  if (watches.empty()) return;
  DeathWatcher* watcher = DeathWatcher::instance();
  for (uint64_t watch : watches) watcher->fire(watch);
}

status_t RemoteBinder::checkRequest(const Parcel& data, uint32_t flags) const {
  if (data.errorCheck() != OK) return data.errorCheck();
  // Checked before anything leaves: a truncated request would look complete to the service.
  if (data.dataSize() > Parcel::MAX_SIZE) return TOO_LARGE;
  // No transaction flag is defined; a service would drop the connection for one.
  if (flags != 0) return BAD_VALUE;
  if (!connection_.valid()) return DEAD_OBJECT;
  return OK;
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return transactWithin(code, data, reply, flags, -1);
}

status_t RemoteBinder::transactWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags, int timeoutMs) {
  Parcel discarded;
  if (reply == nullptr) reply = &discarded;
  reply->freeData();
  acquire();
  status_t status = checkRequest(data, flags);
  if (status != OK) {
    release();
    return status;
  }
  Deadline deadline(timeoutMs < 0 ? timeoutMs_ : timeoutMs);
  Frame frame;
  status = sendRequest(code, data, flags, deadline);
  if (status == OK) status = receiveReply(&frame, deadline);
  status = finish(status, frame, reply);
  release();
  return status;
}

status_t RemoteBinder::finish(status_t status, const Frame& frame, Parcel* reply) {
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
    giveUp();
    return status;
  }
  // Bytes beyond the one reply were never asked for; whatever they are, the stream is no longer
  // in step, so this reply is the last one on the connection.
  if (decoder_.pendingBytes() != 0) giveUp();
  return reply->setData(frame.payload.data(), frame.payload.size());
}

status_t RemoteBinder::startTransaction(uint32_t code, const Parcel& data, uint32_t flags,
                                        int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return ALREADY_EXISTS;
    busy_ = true;
  }
  status_t status = checkRequest(data, flags);
  if (status != OK) {
    release();
    return status;
  }
  int allowedMs = timeoutMs < 0 ? timeoutMs_ : timeoutMs;
  Deadline deadline(allowedMs);
  status = sendRequest(code, data, flags, deadline);
  if (status != OK) {
    Frame none;
    Parcel unused;
    status = finish(status, none, &unused);
    release();
    return status;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  startedDeadlineMs_ = monotonicMs() + deadline.remainingMs();
  return OK;
}

int RemoteBinder::replyDescriptor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_ ? connection_.get() : -1;
}

int RemoteBinder::replyWaitMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) return -1;
  int64_t left = startedDeadlineMs_ - monotonicMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

status_t RemoteBinder::takeReply(Parcel* reply, bool* done) {
  Parcel discarded;
  if (reply == nullptr) reply = &discarded;
  *done = true;
  int64_t deadlineMs = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return BAD_VALUE;
    deadlineMs = startedDeadlineMs_;
  }
  int64_t left = deadlineMs - monotonicMs();
  Deadline deadline(left > 0 ? static_cast<int>(left) : 0);
  Frame frame;
  status_t status = receiveReply(&frame, deadline, false);
  if (status == WOULD_BLOCK_STATUS) {
    if (!deadline.expired()) {
      *done = false;
      return OK;
    }
    status = TIMED_OUT;
  }
  reply->freeData();
  status = finish(status, frame, reply);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = false;
  }
  release();
  return status;
}

uint64_t RemoteBinder::watchDeath(std::function<void()> onDeath) {
  DeathWatcher* watcher = DeathWatcher::instance();
  if (watcher == nullptr) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  // Ended already: told at once, on the watcher's thread like any other death.
  if (!connection_.valid()) return watcher->callSoon(std::move(onDeath));
  uint64_t watch = watcher->watch(connection_.get(), std::move(onDeath));
  if (watch != 0) deathWatches_.push_back(watch);
  return watch;
}

bool RemoteBinder::unwatchDeath(uint64_t watch) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(deathWatches_.begin(), deathWatches_.end(), watch);
    if (found != deathWatches_.end()) deathWatches_.erase(found);
  }
  DeathWatcher* watcher = DeathWatcher::instance();
  return watcher != nullptr && watcher->unwatch(watch);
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

status_t RemoteBinder::receiveReply(Frame* frame, const Deadline& deadline, bool wait) {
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
    if (!wait) return WOULD_BLOCK_STATUS;
    status = waitForReply(connection_.get(), deadline);
    if (status != OK) return status;
  }
}

}  // namespace ipcpoke
