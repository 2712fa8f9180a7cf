// The Manager's event loop: run(), admitting peers at accept (the limits, their credentials and
// who may connect at all), reading each peer's bytes into frames and going on with the
// connections a WAIT held, and what epoll watches for each connection.
#include "manager/manager.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errno_status.h"
#include "manager/peer_state.h"

namespace ipcpoke {

namespace {

// epoll tags below FIRST_CONNECTION_ID name the descriptors that are not connections.
constexpr uint64_t LISTEN_TAG = 1;
constexpr uint64_t STOP_TAG = 2;
constexpr uint64_t RELOAD_TAG = 3;
constexpr uint64_t ACTIVATION_TAG = 4;
constexpr ConnectionId FIRST_CONNECTION_ID = 16;

constexpr int EVENTS_PER_WAIT = 256;
// Bounds on the work one wake-up spends on one peer, so a busy peer cannot starve the rest; the
// level-triggered epoll brings it back for whatever is left.
constexpr int ACCEPTS_PER_WAKE = 64;
constexpr int READS_PER_WAKE = 16;
// How often a paused listener is tried again while the process is out of descriptors.
constexpr int ACCEPT_RETRY_MS = 100;
// Socket pairs made ahead for lookups: at most this many, and each pair's two descriptors at most
// a sixty-fourth of the budget, so a manager run with few descriptors makes every pair itself.
constexpr size_t MAX_READY_PAIRS = 32;
constexpr size_t READY_PAIRS_SHARE = 128;

}  // namespace

Manager::Manager(int listenFd, const ManagerLimits& limits, EventSink onEvent, PeerAccess access,
                 PeerCredentialsSource credentials, const PeerClock& clock)
    : listenFd_(listenFd),
      clock_(&clock),
      startMs_(clock.nowMs()),
      limits_(limits),
      onEvent_(std::move(onEvent)),
      access_(access),
      credentials_(credentials ? std::move(credentials)
                               : PeerCredentialsSource(readKernelCredentials)),
      ownUid_(geteuid()),
      nextId_(FIRST_CONNECTION_ID),
      stalls_(limits.stalledPeerTimeoutMs) {}

Manager::~Manager() = default;

status_t Manager::run(int stopFd) {
  if (status_t opened = loop_.open(); opened != OK) return opened;
  if (!loop_.add(stopFd, STOP_TAG, EPOLLIN) || !loop_.add(listenFd_, LISTEN_TAG, EPOLLIN) ||
      (reloadFd_ >= 0 && !loop_.add(reloadFd_, RELOAD_TAG, EPOLLIN)) ||
      (activator_ && !loop_.add(activator_->fd(), ACTIVATION_TAG, EPOLLIN))) {
    status_t failed = statusFromErrno(errno);
    loop_.close();
    return failed;
  }
  // Held in reserve so that, out of descriptors, the manager can still accept a peer and close
  // it instead of spinning on a listener that stays readable.
  reserveFd_ = UniqueFd(moveAboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  UidBudgetLimits bounds;
  bounds.descriptorBudget = limits_.descriptorBudget;
  bounds.minDescriptorsPerUid = limits_.minDescriptorsPerUid;
  bounds.bytesPerUid = limits_.maxQueuedBytesPerUid;
  bounds.sharedBytes = limits_.maxSharedQueuedBytes;
  budget_ = UidBudget(ownUid_, bounds);
  size_t budget = budget_.descriptorBudget();
  if (limits_.maxQueuedFds > budget / QUEUED_FDS_SHARE) {
    limits_.maxQueuedFds = budget / QUEUED_FDS_SHARE;
  }
  pairs_ = std::make_unique<SocketPairPool>(std::min(MAX_READY_PAIRS, budget / READY_PAIRS_SHARE));

  epoll_event events[EVENTS_PER_WAIT];
  bool stopping = false;
  int count = 0;
  bool lookedAhead = false;  // the events of this turn are already in
  while (!stopping) {
    int waitMs = expireStalledPeers();
    if (activator_) {
      int64_t now = clock_->nowMs();
      activator_->expire(now);
      waitMs = soonerWait(waitMs, activator_->msUntilDue(now));
    }
    // What the expiries above queued (a stalled peer's WAIT_GONE waiters answered, events to
    // monitors, lookups a start that ran out of time failed) goes out before the loop sleeps.
    if (!released_.empty() || !dirty_.empty()) waitMs = 0;
    if (acceptsPaused_ && (waitMs < 0 || waitMs > ACCEPT_RETRY_MS)) waitMs = ACCEPT_RETRY_MS;
    if (!lookedAhead) count = loop_.wait(events, EVENTS_PER_WAIT, waitMs);
    lookedAhead = false;
    if (count < 0) {
      if (count == -EINTR) continue;
      return statusFromErrno(-count);
    }
    if (acceptsPaused_) resumeAccepts();
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == STOP_TAG) {
        stopping = true;
      } else if (tag == LISTEN_TAG) {
        acceptPending();
      } else if (tag == RELOAD_TAG) {
        signalfd_siginfo info;
        while (read(reloadFd_, &info, sizeof(info)) == ssize_t(sizeof(info))) {
        }
        std::string errors;
        reload(nullptr, &errors);
      } else if (tag == ACTIVATION_TAG) {
        activator_->processExits();
      } else if (Connection* connection = findConnection(tag)) {
        if (connection->waiting) {
          // Only a hang-up is watched while a WAIT holds the connection: whoever waited is gone.
          if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
            dropConnection(connection, LogOnlyEvent::PEER_CLOSED, "");
          }
        } else if (!connection->peer.readClosed() &&
                   (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
          readFrom(connection);
        }
        connection = findConnection(tag);
        if (connection && (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR))) {
          flush(connection);
        }
      }
    }
    resumeReleased();
    flushDirty();
    // Looking ahead costs nothing when something is waiting: its events are the next turn's.
    // With nothing waiting, the pool is topped up before the loop sleeps, so a quiet manager
    // holds the same descriptors, and after this turn's answers went out, so no client waits
    // for the pair made in its place.
    if (pairs_->wantsTopUp()) {
      count = loop_.wait(events, EVENTS_PER_WAIT, 0);
      if (count == 0) pairs_->topUp();
      lookedAhead = count > 0;
    }
    for (ConnectionId id : dead_) connections_.erase(id);
    dead_.clear();
    if (heap_.due()) {
      shrinkContainers();
      heap_.releaseIfDue();
    }
  }
  for (auto& entry : connections_) {
    if (!entry.second->dead) registry_.removeConnection(entry.first);
  }
  connections_.clear();
  connectionsPerUid_.clear();
  waiters_.clear();
  goneWaiters_.clear();
  released_.clear();
  monitors_.clear();
  liveConnections_ = 0;
  pairs_.reset();
  stalls_.clear();
  loop_.close();
  return OK;
}

void Manager::pauseAccepts(const char* reason) {
  if (acceptsPaused_) return;
  loop_.remove(listenFd_);
  acceptsPaused_ = true;
  // Reported once per shortage, not on every retry.
  if (pauseReported_) return;
  pauseReported_ = true;
  ManagerEvent event;
  event.kind = ManagerEventKind::ACCEPTS_PAUSED;
  event.reason = reason;
  emit(event);
}

void Manager::resumeAccepts() {
  if (!reserveFd_.valid()) {
    reserveFd_ = UniqueFd(moveAboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  }
  if (loop_.add(listenFd_, LISTEN_TAG, EPOLLIN)) acceptsPaused_ = false;
}

void Manager::acceptPending() {
  for (int i = 0; i < ACCEPTS_PER_WAKE; ++i) {
    int fd = moveAboveStandardStreams(
        accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      bool outOfDescriptors = errno == EMFILE || errno == ENFILE;
      if (outOfDescriptors && reserveFd_.valid()) {
        // Spend the reserve on the waiting peer so it learns at once that it was refused.
        reserveFd_.reset();
        int refused = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        bool nonePending = refused < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (refused >= 0) ::close(refused);
        reserveFd_ = UniqueFd(moveAboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC)));
        if (refused >= 0) {
          ManagerEvent event;
          event.kind = ManagerEventKind::CONNECTION_REFUSED;
          event.reason = "out of descriptors";
          emit(event);
        }
        if (reserveFd_.valid() && (refused >= 0 || nonePending)) {
          if (nonePending) return;
          continue;
        }
      }
      pauseAccepts(outOfDescriptors ? "out of descriptors" : "accept failed");
      return;
    }
    UniqueFd peer(fd);
    pauseReported_ = false;
    PeerCredentials credentials;
    if (credentials_(fd, &credentials) != OK) continue;
    ManagerEvent refusal;
    refusal.kind = ManagerEventKind::CONNECTION_REFUSED;
    refusal.uid = credentials.uid;
    refusal.pid = credentials.pid;
    if (access_ == PeerAccess::OWN_UID_AND_ROOT && credentials.uid != ownUid_ &&
        credentials.uid != 0) {
      refusal.reason = "not the manager's user";
      emit(refusal);
      continue;
    }
    size_t& ofUid = connectionsPerUid_[credentials.uid];
    if (liveConnections_ >= limits_.maxConnections) {
      refusal.reason = "too many connections";
    } else if (ofUid >= limits_.maxConnectionsPerUid) {
      refusal.reason = "too many connections for this uid";
    } else if (!mayCharge(credentials.uid, 1)) {
      refusal.reason = "too many descriptors held for this uid";
    }
    if (*refusal.reason) {
      if (ofUid == 0) connectionsPerUid_.erase(credentials.uid);
      emit(refusal);
      continue;
    }
    auto connection = std::make_unique<Connection>(nextId_++, std::move(peer));
    connection->uid = credentials.uid;
    connection->gid = credentials.gid;
    connection->pid = credentials.pid;
    if (!loop_.add(fd, connection->id, READ_EVENTS)) {
      if (ofUid == 0) connectionsPerUid_.erase(credentials.uid);
      continue;
    }
    connection->peer.setWatched(READ_EVENTS);
    budget_.takeDescriptors(credentials.uid, 1);
    stalls_.started({connection->id, 0}, clock_->nowMs());
    ++ofUid;
    ++liveConnections_;
    connections_.emplace(connection->id, std::move(connection));
  }
}

void Manager::readFrom(Connection* connection) {
  for (int round = 0; round < READS_PER_WAKE; ++round) {
    size_t received = 0;
    size_t room = 0;
    switch (connection->peer.receive(&received, &room)) {
      case Received::BYTES:
        break;
      case Received::NOTHING:
        return;
      case Received::END:
        peerClosed(connection);
        return;
      case Received::END_MID_FRAME:
        dropConnection(connection, ManagerEventKind::PEER_DROPPED, "truncated frame");
        return;
      case Received::RESET:
        dropConnection(connection, LogOnlyEvent::PEER_CLOSED, "");
        return;
      case Received::FAILED:
        dropConnection(connection, ManagerEventKind::PEER_DROPPED, "receive failed");
        return;
      case Received::DESCRIPTOR:
        // The manager never takes a descriptor from a peer; receive() closed what came.
        dropConnection(connection, ManagerEventKind::PEER_DROPPED, "sent a descriptor");
        return;
      case Received::BUFFER_EXHAUSTED:
        dropConnection(connection, ManagerEventKind::PEER_DROPPED, "request buffer exhausted");
        return;
    }
    bool alive = processFrames(connection);
    if (connection->dead) return;
    noteBuffered(connection);
    if (!alive) return;
    // A stream read that came back short emptied the socket: asking again would only answer
    // EAGAIN, a system call per request for nothing. Whatever arrives later wakes the
    // level-triggered epoll again.
    if (received < room) return;
  }
}

bool Manager::processFrames(Connection* connection) {
  for (;;) {
    Frame frame;
    status_t status = connection->peer.decoder().nextFrame(&frame);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "bad frame header");
      return false;
    }
    // It has spoken, and the next request starts its own clock.
    StallClocks::requestArrived(&connection->peer.stall());
    if (!handleFrame(connection, frame) || connection->dead) return false;
    if (connection->waiting) {
      setWatch(connection);
      return false;
    }
  }
}

void Manager::resumeReleased() {
  // Going on with one connection's requests can register names and release others, so the list
  // may grow while it is worked through.
  for (size_t i = 0; i < released_.size(); ++i) {
    Connection* connection = findConnection(released_[i]);
    if (connection == nullptr || connection->waiting) continue;
    bool alive = processFrames(connection);
    if (connection->dead) continue;
    noteBuffered(connection);
    if (alive) setWatch(connection);
  }
  released_.clear();
}

void Manager::noteBuffered(Connection* connection) {
  // What a WAIT holds back, whole requests or half of one, waits on the manager, not on the
  // peer: its clock starts only once the WAIT is answered and a request is still half in.
  stalls_.noteReceived({connection->id, 0}, &connection->peer.stall(),
                       connection->peer.decoder().pendingBytes() != 0, clock_->nowMs(),
                       !connection->waiting);
}

void Manager::setWatch(Connection* connection) {
  uint32_t events = 0;
  if (connection->waiting) {
    events = EPOLLRDHUP;
  } else if (!connection->peer.readClosed()) {
    events = READ_EVENTS;
  }
  if (!connection->peer.out().empty()) events |= EPOLLOUT;
  uint32_t watched = connection->peer.watched();
  if (!loop_.watch(connection->peer.fd(), connection->id, events, &watched)) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "cannot watch the connection");
    return;
  }
  connection->peer.setWatched(watched);
}

}  // namespace ipcpoke
