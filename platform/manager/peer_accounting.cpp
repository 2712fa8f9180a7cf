// The Manager's resource accounting: queueing replies against each peer's and each uid's bounds,
// writing them out, the descriptors in flight settled with SIOCOUTQ, the peers that stall, the
// tables shrunk after a crowd, and closing and dropping a connection with all it was charged.
#include "manager/manager.h"

#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "manager/peer_state.h"
#include "manager/reply_frames.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {

namespace {

// How often a full uid may have all its connections asked whether their descriptors were read.
constexpr int64_t SETTLE_INTERVAL_MS = 20;
// Entries a table may have room for beyond what it holds before it is shrunk.
constexpr size_t CONTAINER_SLACK = 256;

// The kind sits at offset 5 of every encoded header.
bool isConnect(const std::vector<uint8_t>& frame) {
  return frame.size() >= FRAME_HEADER_SIZE && frame[5] == FRAME_CONNECT;
}

constexpr size_t FRAME_SLACK = 4096;

}  // namespace

bool Manager::queueReply(Connection* connection, uint8_t kind, status_t status) {
  return queueFrame(connection, frameWithoutPayload(kind, uint32_t(status)), UniqueFd());
}

void Manager::chargeQueued(Connection* connection, size_t bytes) {
  connection->queuedBytes += bytes;
  if (!isReserved(connection->uid)) byteCharges_.add(connection->uid, bytes);
}

void Manager::releaseQueued(Connection* connection, size_t bytes) {
  connection->queuedBytes -= bytes;
  if (!isReserved(connection->uid)) byteCharges_.remove(connection->uid, bytes);
}

bool Manager::queueFrame(Connection* connection, std::vector<uint8_t> bytes, UniqueFd fd) {
  static_assert(sizeof(OutFrame) <= FRAME_QUEUE_ENTRY);
  // A page built by appending has up to twice its size reserved; what waits in a queue holds
  // little more than what it sends, and is charged for all it holds.
  if (bytes.capacity() - bytes.size() > FRAME_SLACK) bytes.shrink_to_fit();
  if (!isReserved(connection->uid) &&
      !byteCharges_.fits(connection->uid, bytes.capacity() + FRAME_BOOKKEEPING)) {
    // A uid out of room for replies gets each answer as LIMIT_REACHED alone, and a connection
    // that leaves even those unread goes.
    FrameHeader header;
    decodeFrameHeader(bytes.data(), &header);
    if (fd.valid() || !(header.kind & FRAME_REPLY_BIT) ||
        !byteCharges_.fits(connection->uid, FRAME_HEADER_SIZE + FRAME_BOOKKEEPING)) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "its uid holds too many replies");
      return false;
    }
    heap_.noteFreed(bytes.capacity());
    bytes = frameWithoutPayload(header.kind, uint32_t(LIMIT_REACHED));
  }
  OutFrame frame;
  frame.charged = bytes.capacity() + FRAME_BOOKKEEPING;
  chargeQueued(connection, frame.charged);
  if (fd.valid()) {
    ++connection->queuedFds;
    if (!isReserved(connection->uid)) charges_.add(connection->uid, 1);
  }
  frame.bytes = std::move(bytes);
  frame.fd = std::move(fd);
  connection->out.push_back(std::move(frame));
  if (connection->queuedBytes > limits_.maxQueuedBytes ||
      connection->queuedFds > limits_.maxQueuedFds) {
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
  // After the kernel refused a batch's descriptors, each frame goes alone, so that the refusal
  // falls on the one lookup it concerns.
  bool alone = false;
  while (!connection->out.empty()) {
    OutFrame& front = connection->out.front();
    bool passesFd = front.sent == 0 && front.fd.valid();
    // CONNECT frames waiting together go in one message with all their descriptors: the host
    // takes them with one read and one wake-up, where the kernel would end a read at each.
    size_t batch = 1;
    if (passesFd && !alone && isConnect(front.bytes)) {
      while (batch < connection->out.size() && batch < MAX_CONNECT_BATCH &&
             connection->out[batch].fd.valid() && isConnect(connection->out[batch].bytes)) {
        ++batch;
      }
    }
    iovec parts[MAX_CONNECT_BATCH];
    int fds[MAX_CONNECT_BATCH];
    parts[0] = {front.bytes.data() + front.sent, front.bytes.size() - front.sent};
    fds[0] = front.fd.get();
    for (size_t i = 1; i < batch; ++i) {
      OutFrame& next = connection->out[i];
      parts[i] = {next.bytes.data(), next.bytes.size()};
      fds[i] = next.fd.get();
    }
    size_t fdCount = passesFd ? batch : 0;
    ssize_t sent = sendWithFds(connection->fd.get(), parts, batch, fds, fdCount);
    if (sent == -EAGAIN || sent == -EWOULDBLOCK || sent == 0) break;
    // A descriptor the kernel will not pass (too many in flight for the manager's user, or no
    // room for it) is that lookup's failure, not the peer's: sendmsg sent nothing of the frame.
    if (passesFd && (sent == -ETOOMANYREFS || sent == -EMFILE || sent == -ENFILE ||
                     sent == -ENOMEM || sent == -ENOBUFS)) {
      if (batch > 1) {
        alone = true;
      } else {
        failDescriptorFrame(connection, int(-sent));
      }
      continue;
    }
    if (sent < 0) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "send failed");
      return;
    }
    // Every descriptor went with the first byte.
    for (size_t i = 0; i < fdCount; ++i) {
      connection->out[i].fd.reset();
      --connection->queuedFds;
      ++connection->inFlightFds;
    }
    // A frame is charged for all it holds until it has gone whole: a page sent but for its last
    // bytes still holds the memory of the whole page.
    for (size_t left = size_t(sent); left > 0;) {
      OutFrame& frame = connection->out.front();
      size_t taken = std::min(left, frame.bytes.size() - frame.sent);
      frame.sent += taken;
      left -= taken;
      if (frame.sent == frame.bytes.size()) {
        releaseQueued(connection, frame.charged);
        heap_.noteFreed(frame.bytes.capacity());
        connection->out.pop_front();
      }
    }
  }
  if (connection->readClosed && connection->out.empty()) {
    dropConnection(connection, ManagerEventKind::PEER_CLOSED, "");
    return;
  }
  setWatch(connection);
}

void Manager::failDescriptorFrame(Connection* connection, int error) {
  OutFrame& frame = connection->out.front();
  frame.fd.reset();
  --connection->queuedFds;
  if (!isReserved(connection->uid)) charges_.remove(connection->uid, 1);
  FrameHeader header;
  decodeFrameHeader(frame.bytes.data(), &header);
  ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP_FAILED, *connection);
  if (header.kind == FRAME_LOOKUP_REPLY) {
    // The client is told at once, in the answer it waits for, which then names no host.
    releaseQueued(connection, frame.charged);
    frame.bytes = frameWithoutPayload(FRAME_LOOKUP_REPLY, uint32_t(LIMIT_REACHED));
    frame.charged = frame.bytes.capacity() + FRAME_BOOKKEEPING;
    chargeQueued(connection, frame.charged);
    event.reason = error == ETOOMANYREFS ? "cannot pass its descriptor: too many in flight"
                                         : "cannot pass its descriptor: out of room";
  } else {
    // A CONNECT that cannot reach the service: its end closes with the frame, so the client's
    // end reads end of stream and its first transaction fails DEAD_OBJECT at once.
    releaseQueued(connection, frame.charged);
    connection->out.pop_front();
    event.reason = error == ETOOMANYREFS
                       ? "cannot pass it a client connection: too many descriptors in flight"
                       : "cannot pass it a client connection: out of room";
  }
  emit(event);
}

int Manager::expireStalledPeers() {
  int64_t now = monotonicMs();
  int64_t timeout = limits_.stalledPeerTimeoutMs;
  if (timeout <= 0) {
    silent_.clear();
    partial_.clear();
    return -1;
  }
  // Both queues are in the order their clocks started, and every clock runs for the same time,
  // so only the front can be due. An entry whose connection has since spoken, finished its
  // request or gone is passed over.
  while (!silent_.empty() && silent_.front().sinceMs + timeout <= now) {
    Connection* connection = findConnection(silent_.front().id);
    silent_.pop_front();
    if (connection && !connection->spoke) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "sent nothing in time");
    }
  }
  while (!partial_.empty() && partial_.front().sinceMs + timeout <= now) {
    Connection* connection = findConnection(partial_.front().id);
    int64_t since = partial_.front().sinceMs;
    partial_.pop_front();
    if (connection && connection->partialSinceMs == since && !connection->readClosed) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "held a partial request too long");
    }
  }
  int64_t next = -1;
  if (!silent_.empty()) next = silent_.front().sinceMs + timeout;
  if (!partial_.empty() && (next < 0 || partial_.front().sinceMs + timeout < next)) {
    next = partial_.front().sinceMs + timeout;
  }
  if (next < 0) return -1;
  return int(next > now ? next - now : 0);
}

void Manager::settleInFlight(Connection* connection) {
  if (connection->inFlightFds == 0) return;
  // SIOCOUTQ on a Unix stream socket counts what was sent and not yet read by the peer; at 0 the
  // peer has taken every descriptor sent with it.
  int unread = 0;
  if (ioctl(connection->fd.get(), SIOCOUTQ, &unread) != 0 || unread != 0) return;
  if (!isReserved(connection->uid)) charges_.remove(connection->uid, connection->inFlightFds);
  connection->inFlightFds = 0;
}

void Manager::settleUid(uid_t uid) {
  int64_t now = monotonicMs();
  if (now - lastSettleMs_ < SETTLE_INTERVAL_MS) return;
  lastSettleMs_ = now;
  for (auto& entry : connections_) {
    Connection* connection = entry.second.get();
    if (!connection->dead && connection->uid == uid) settleInFlight(connection);
  }
}

bool Manager::mayCharge(uid_t uid, size_t count) {
  if (charges_.fits(uid, count)) return true;
  settleUid(uid);
  return charges_.fits(uid, count);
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
  silent_.shrink_to_fit();
  partial_.shrink_to_fit();
}

void Manager::peerClosed(Connection* connection) {
  if (connection->out.empty()) {
    dropConnection(connection, ManagerEventKind::PEER_CLOSED, "");
    return;
  }
  // The peer may have only shut down its sending side; its names go now, its replies still go
  // out before the connection closes.
  ManagerEvent event = eventAbout(ManagerEventKind::PEER_CLOSED, *connection);
  event.names = registry_.namesOf(connection->id);
  reportNamesGone(connection, "");
  releaseGoneWaiters(connection);
  registry_.removeConnection(connection->id);
  connection->readClosed = true;
  epoll_event watch{};
  watch.events = EPOLLOUT;
  watch.data.u64 = connection->id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection->fd.get(), &watch) != 0) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "cannot watch the connection");
    return;
  }
  connection->watched = EPOLLOUT;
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
  if (!isReserved(connection->uid)) {
    charges_.remove(connection->uid, 1 + connection->queuedFds + connection->inFlightFds);
  }
  auto ofUid = connectionsPerUid_.find(connection->uid);
  if (ofUid != connectionsPerUid_.end() && --ofUid->second == 0) connectionsPerUid_.erase(ofUid);
  --liveConnections_;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd.get(), nullptr);
  connection->fd.reset();
  connection->out.clear();
  // Its queue, its request buffer and its own state go back to the allocator with it.
  heap_.noteFreed(connection->queuedBytes + connection->decoder.bufferCapacity() +
                  sizeof(Connection));
  releaseQueued(connection, connection->queuedBytes);
  connection->queuedFds = 0;
  connection->inFlightFds = 0;
  dead_.push_back(connection->id);
  if (kind == ManagerEventKind::PEER_DROPPED || event.names != 0) emit(event);
}

}  // namespace ipcpoke
