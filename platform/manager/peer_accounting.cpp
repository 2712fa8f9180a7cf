// The Manager's resource accounting: queueing replies against each peer's and each uid's bounds,
// writing them out, the descriptors in flight settled with SIOCOUTQ, the peers that stall, the
// tables shrunk after a crowd, and closing and dropping a connection with all it was charged.
#include "manager/manager.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "manager/peer_state.h"
#include "manager/reply_frames.h"

namespace ipcpoke {

namespace {

// How often a full uid may have all its connections asked whether their descriptors were read.
constexpr int64_t SETTLE_INTERVAL_MS = 20;
// Entries a table may have room for beyond what it holds before it is shrunk.
constexpr size_t CONTAINER_SLACK = 256;

constexpr size_t FRAME_SLACK = 4096;

}  // namespace

bool Manager::queueReply(Connection* connection, uint8_t kind, status_t status) {
  return queueFrame(connection, frameWithoutPayload(kind, uint32_t(status)), UniqueFd());
}

void Manager::chargeQueued(Connection* connection, size_t bytes) {
  connection->queuedBytes += bytes;
  budget_.takeBytes(connection->uid, bytes);
}

void Manager::releaseQueued(Connection* connection, size_t bytes) {
  connection->queuedBytes -= bytes;
  budget_.giveBytes(connection->uid, bytes);
}

bool Manager::queueFrame(Connection* connection, std::vector<uint8_t> bytes, UniqueFd fd,
                         bool serviceEnd) {
  // A page built by appending has up to twice its size reserved; what waits in a queue holds
  // little more than what it sends, and is charged for all it holds.
  if (bytes.capacity() - bytes.size() > FRAME_SLACK) bytes.shrink_to_fit();
  if (!budget_.mayTakeBytes(connection->uid, bytes.capacity() + FRAME_BOOKKEEPING)) {
    // A uid out of room for replies gets each answer as LIMIT_REACHED alone, and a connection
    // that leaves even those unread goes.
    FrameHeader header;
    decodeFrameHeader(bytes.data(), &header);
    if (fd.valid() || !(header.kind & FRAME_REPLY_BIT) ||
        !budget_.mayTakeBytes(connection->uid, FRAME_HEADER_SIZE + FRAME_BOOKKEEPING)) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "its uid holds too many replies");
      return false;
    }
    heap_.noteFreed(bytes.capacity());
    bytes = frameWithoutPayload(header.kind, uint32_t(LIMIT_REACHED));
  }
  size_t charged = bytes.capacity() + FRAME_BOOKKEEPING;
  chargeQueued(connection, charged);
  serviceEnd = serviceEnd && fd.valid();
  if (fd.valid()) budget_.takeDescriptors(serviceEnd ? SERVICE_ENDS_ACCOUNT : connection->uid, 1);
  FrameQueue& out = connection->peer.out();
  out.push(std::move(bytes), std::move(fd), charged, serviceEnd);
  if (connection->queuedBytes > limits_.maxQueuedBytes || out.queuedFds() > limits_.maxQueuedFds) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "not reading its replies");
    return false;
  }
  if (!connection->dirty) {
    connection->dirty = true;
    dirty_.push_back(connection->id);
  }
  return true;
}

void Manager::flushDirty() {
  // flush() never queues, so the list cannot grow while it is walked.
  for (ConnectionId id : dirty_) {
    if (Connection* connection = findConnection(id)) {
      connection->dirty = false;
      flush(connection);
    }
  }
  dirty_.clear();
}

void Manager::flush(Connection* connection) {
  FrameQueue& out = connection->peer.out();
  for (;;) {
    FrameQueue::FlushReport report;
    FrameQueue::FlushResult result = out.flush(connection->peer.fd(), &report);
    // Descriptors stay charged while in flight, until the peer is known to have read them; a
    // service's end is the client's no more once it has left the manager.
    connection->peer.noteSent(report.descriptorsSent - report.elsewhereSent);
    budget_.giveDescriptors(SERVICE_ENDS_ACCOUNT, report.elsewhereSent);
    releaseQueued(connection, report.chargeReleased);
    heap_.noteFreed(report.bytesFreed);
    if (result == FrameQueue::FlushResult::PEER_GONE) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "send failed");
      return;
    }
    if (result == FrameQueue::FlushResult::SENT_WHAT_FITS) break;
    // A descriptor the kernel will not pass (too many in flight for the manager's user, or no
    // room for it) is that lookup's failure, not the peer's: nothing of the frame was sent.
    failDescriptorFrame(connection, report.refusedError);
  }
  if (connection->peer.readClosed() && out.empty()) {
    dropConnection(connection, LogOnlyEvent::PEER_CLOSED, "");
    return;
  }
  setWatch(connection);
}

void Manager::failDescriptorFrame(Connection* connection, int error) {
  FrameQueue& out = connection->peer.out();
  budget_.giveDescriptors(out.front().fdChargedElsewhere ? SERVICE_ENDS_ACCOUNT : connection->uid,
                          1);
  out.clearFrontDescriptor();
  FrameHeader header;
  decodeFrameHeader(out.front().bytes.data(), &header);
  ManagerEvent event = eventAbout(LogOnlyEvent::LOOKUP_FAILED, *connection);
  if (header.kind == FRAME_LOOKUP_REPLY) {
    // The client is told at once, in the answer it waits for, which then names no host.
    std::vector<uint8_t> refusal = frameWithoutPayload(FRAME_LOOKUP_REPLY, uint32_t(LIMIT_REACHED));
    size_t charged = refusal.capacity() + FRAME_BOOKKEEPING;
    releaseQueued(connection, out.replaceFront(std::move(refusal), charged));
    chargeQueued(connection, charged);
    event.reason = error == ETOOMANYREFS ? "cannot pass its descriptor: too many in flight"
                                         : "cannot pass its descriptor: out of room";
  } else {
    // A CONNECT that cannot reach the service: its end closes with the frame, so the client's
    // end reads end of stream and its first transaction fails DEAD_OBJECT at once.
    FrameQueue::FlushReport dropped;
    out.dropFront(&dropped);
    releaseQueued(connection, dropped.chargeReleased);
    event.reason = error == ETOOMANYREFS
                       ? "cannot pass it a client connection: too many descriptors in flight"
                       : "cannot pass it a client connection: out of room";
  }
  emit(event);
}

int Manager::expireStalledPeers() {
  // A connection closed for reading has only its replies left to write: it stalls nothing.
  auto find = [this](PeerKey key) -> const StallState* {
    Connection* connection = findConnection(key.slot);
    return connection != nullptr && !connection->peer.readClosed() ? &connection->peer.stall()
                                                                   : nullptr;
  };
  auto drop = [this](PeerKey key, Stall stall) {
    if (Connection* connection = findConnection(key.slot)) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED,
                     stall == Stall::SILENT ? "sent nothing in time"
                                            : "held a partial request too long");
    }
  };
  return stalls_.expire(clock_->nowMs(), find, drop);
}


void Manager::settleInFlight(Connection* connection) {
  budget_.giveDescriptors(connection->uid, connection->peer.settleInFlight());
}

void Manager::settleUid(uid_t uid) {
  int64_t now = clock_->nowMs();
  if (now - lastSettleMs_ < SETTLE_INTERVAL_MS) return;
  lastSettleMs_ = now;
  for (auto& entry : connections_) {
    Connection* connection = entry.second.get();
    if (!connection->dead && connection->uid == uid) settleInFlight(connection);
  }
}

bool Manager::mayCharge(uid_t uid, size_t count) {
  if (budget_.mayTakeDescriptors(uid, count)) return true;
  settleUid(uid);
  return budget_.mayTakeDescriptors(uid, count);
}

void Manager::shrinkContainers() {
  // After a crowd has gone, the tables sized for it hold memory of their own.
  if (connections_.bucket_count() > 4 * (connections_.size() + CONTAINER_SLACK)) {
    connections_.rehash(0);
  }
  if (connectionsPerUid_.bucket_count() > 4 * (connectionsPerUid_.size() + CONTAINER_SLACK)) {
    connectionsPerUid_.rehash(0);
  }
  for (std::vector<ConnectionId>* ids : {&dirty_, &dead_, &released_}) {
    if (ids->capacity() > CONTAINER_SLACK) ids->shrink_to_fit();
  }
  stalls_.shrink();
}

void Manager::peerClosed(Connection* connection) {
  if (connection->peer.out().empty()) {
    dropConnection(connection, LogOnlyEvent::PEER_CLOSED, "");
    return;
  }
  // The peer may have only shut down its sending side; its names go now, its replies still go
  // out before the connection closes.
  ManagerEvent event = eventAbout(LogOnlyEvent::PEER_CLOSED, *connection);
  event.names = registry_.namesOf(connection->id);
  reportNamesGone(connection, "");
  releaseGoneWaiters(connection);
  registry_.removeConnection(connection->id);
  connection->peer.closeRead();
  uint32_t watched = connection->peer.watched();
  if (!loop_.watch(connection->peer.fd(), connection->id, EPOLLOUT, &watched)) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "cannot watch the connection");
    return;
  }
  connection->peer.setWatched(watched);
  if (event.names != 0) emit(event);
}

void Manager::dropConnection(Connection* connection, ManagerEventKind kind, const char* reason) {
  if (connection->dead) return;
  connection->dead = true;
  ManagerEvent event = eventAbout(kind, *connection);
  event.reason = reason;
  event.names = registry_.namesOf(connection->id);
  if (event.names != 0) reportNamesGone(connection, reason);
  releaseGoneWaiters(connection);
  registry_.removeConnection(connection->id);
  if (connection->waiting) {
    auto& waiters = connection->waitGone ? goneWaiters_ : waiters_;
    auto waiting = waiters.find(connection->waitName);
    if (waiting != waiters.end()) {
      std::vector<ConnectionId>& ids = waiting->second;
      ids.erase(std::remove(ids.begin(), ids.end(), connection->id), ids.end());
      if (ids.empty()) waiters.erase(waiting);
    }
  }
  if (connection->monitoring) {
    monitors_.erase(std::remove(monitors_.begin(), monitors_.end(), connection->id),
                    monitors_.end());
  }
  if (!watches_.empty()) {
    std::vector<WatchOrder> orders;
    watches_.closed(connection->id, &orders);
    sendWatchOrders(&orders);
  }
  const FrameQueue& out = connection->peer.out();
  budget_.giveDescriptors(connection->uid, 1 + out.queuedFds() - out.queuedElsewhereFds() +
                                               connection->peer.inFlightFds());
  budget_.giveDescriptors(SERVICE_ENDS_ACCOUNT, out.queuedElsewhereFds());
  auto ofUid = connectionsPerUid_.find(connection->uid);
  if (ofUid != connectionsPerUid_.end() && --ofUid->second == 0) connectionsPerUid_.erase(ofUid);
  --liveConnections_;
  loop_.remove(connection->peer.fd());
  // Its queue, its request buffer and its own state go back to the allocator with it.
  heap_.noteFreed(connection->queuedBytes + connection->peer.decoder().bufferCapacity() +
                  sizeof(Connection));
  connection->peer.close();
  releaseQueued(connection, connection->queuedBytes);
  dead_.push_back(connection->id);
  if (kind == ManagerEventKind::PEER_DROPPED || event.names != 0) emit(event);
}

}  // namespace ipcpoke
