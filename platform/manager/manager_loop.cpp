// The Manager's event loop: run(), admitting peers at accept (the limits, their credentials and
// who may connect at all), reading each peer's bytes into frames and going on with the
// connections a WAIT held, and what epoll watches for each connection.
#include "manager/manager.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include "transport/monotonic_clock.h"

namespace ipcpoke {

namespace {

// epoll tags below FIRST_CONNECTION_ID name the two descriptors that are not connections.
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
                 PeerCredentialsSource credentials)
    : listenFd_(listenFd),
      startMs_(monotonicMs()),
      limits_(limits),
      onEvent_(std::move(onEvent)),
      access_(access),
      credentials_(credentials ? std::move(credentials)
                               : PeerCredentialsSource(readKernelCredentials)),
      ownUid_(geteuid()),
      nextId_(FIRST_CONNECTION_ID) {}

Manager::~Manager() = default;

status_t Manager::run(int stopFd) {
  epoll_ = UniqueFd(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  if (!epoll_.valid()) return statusFromErrno(errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = STOP_TAG;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stopFd, &event) != 0) return statusFromErrno(errno);
  event.data.u64 = LISTEN_TAG;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd_, &event) != 0) return statusFromErrno(errno);
  event.data.u64 = RELOAD_TAG;
  if (reloadFd_ >= 0 && epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, reloadFd_, &event) != 0) {
    return statusFromErrno(errno);
  }
  event.data.u64 = ACTIVATION_TAG;
  if (activator_ && epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, activator_->fd(), &event) != 0) {
    return statusFromErrno(errno);
  }
  // Held in reserve so that, out of descriptors, the manager can still accept a peer and close
  // it instead of spinning on a listener that stays readable.
  reserveFd_ = UniqueFd(moveAboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  size_t budget = limits_.descriptorBudget;
  rlimit descriptors{};
  if (budget == 0 && getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    budget = descriptors.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(descriptors.rlim_cur);
  }
  charges_ = UidCharges(descriptorsPerUid(budget, limits_.minDescriptorsPerUid),
                        sharedDescriptors(budget));
  if (limits_.maxQueuedFds > budget / QUEUED_FDS_SHARE) {
    limits_.maxQueuedFds = budget / QUEUED_FDS_SHARE;
  }
  byteCharges_ = UidCharges(limits_.maxQueuedBytesPerUid, limits_.maxSharedQueuedBytes);
  pairs_ = std::make_unique<SocketPairPool>(std::min(MAX_READY_PAIRS, budget / READY_PAIRS_SHARE));

  epoll_event events[EVENTS_PER_WAIT];
  bool stopping = false;
  int count = 0;
  bool lookedAhead = false;  // the events of this turn are already in
  while (!stopping) {
    int waitMs = expireStalledPeers();
    if (activator_) {
      int64_t now = monotonicMs();
      activator_->expire(now);
      int dueMs = activator_->msUntilDue(now);
      if (dueMs >= 0 && (waitMs < 0 || dueMs < waitMs)) waitMs = dueMs;
      // Lookups a start that ran out of time failed are answered before the loop sleeps.
      if (!released_.empty() || !dirty_.empty()) waitMs = 0;
    }
    if (acceptsPaused_ && (waitMs < 0 || waitMs > ACCEPT_RETRY_MS)) waitMs = ACCEPT_RETRY_MS;
    if (!lookedAhead) count = epoll_wait(epoll_.get(), events, EVENTS_PER_WAIT, waitMs);
    lookedAhead = false;
    if (count < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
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
            dropConnection(connection, ManagerEventKind::PEER_CLOSED, "");
          }
        } else if (!connection->readClosed &&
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
      count = epoll_wait(epoll_.get(), events, EVENTS_PER_WAIT, 0);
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
  epoll_.reset();
  return OK;
}

void Manager::pauseAccepts(const char* reason) {
  if (acceptsPaused_) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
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
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = LISTEN_TAG;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listenFd_, &event) == 0) acceptsPaused_ = false;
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
    bool reserved = isReserved(credentials.uid);
    size_t& ofUid = connectionsPerUid_[credentials.uid];
    if (liveConnections_ >= limits_.maxConnections) {
      refusal.reason = "too many connections";
    } else if (ofUid >= limits_.maxConnectionsPerUid) {
      refusal.reason = "too many connections for this uid";
    } else if (!reserved && !mayCharge(credentials.uid, 1)) {
      refusal.reason = "too many descriptors held for this uid";
    }
    if (*refusal.reason) {
      if (ofUid == 0) connectionsPerUid_.erase(credentials.uid);
      emit(refusal);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->uid = credentials.uid;
    connection->gid = credentials.gid;
    connection->pid = credentials.pid;
    epoll_event event{};
    event.events = READ_EVENTS;
    event.data.u64 = connection->id;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      if (ofUid == 0) connectionsPerUid_.erase(credentials.uid);
      continue;
    }
    connection->fd = std::move(peer);
    if (!reserved) charges_.add(credentials.uid, 1);
    silent_.push_back({connection->id, monotonicMs()});
    ++ofUid;
    ++liveConnections_;
    connections_.emplace(connection->id, std::move(connection));
  }
}

void Manager::readFrom(Connection* connection) {
  for (int round = 0; round < READS_PER_WAKE; ++round) {
    size_t capacity = 0;
    uint8_t* space = connection->decoder.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "request buffer exhausted");
      return;
    }
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t received = recvWithFds(connection->fd.get(), space, capacity, &fds, 1, &truncated);
    if (received == -EAGAIN || received == -EWOULDBLOCK) return;
    if (received == -ECONNRESET) {
      dropConnection(connection, ManagerEventKind::PEER_CLOSED, "");
      return;
    }
    if (received < 0) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "receive failed");
      return;
    }
    if (!fds.empty() || truncated) {
      // The manager never takes a descriptor from a peer; `fds` closes what came.
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "sent a descriptor");
      return;
    }
    if (received == 0) {
      if (connection->decoder.pendingBytes() != 0) {
        dropConnection(connection, ManagerEventKind::PEER_DROPPED, "truncated frame");
      } else {
        peerClosed(connection);
      }
      return;
    }
    connection->decoder.commit(size_t(received));
    bool alive = processFrames(connection);
    if (connection->dead) return;
    if (connection->decoder.pendingBytes() == 0) {
      connection->partialSinceMs = 0;
    } else if (connection->partialSinceMs == 0) {
      connection->partialSinceMs = monotonicMs();
      partial_.push_back({connection->id, connection->partialSinceMs});
    }
    if (!alive) return;
    // A stream read that came back short emptied the socket: asking again would only answer
    // EAGAIN, a system call per request for nothing. Whatever arrives later wakes the
    // level-triggered epoll again.
    if (size_t(received) < capacity) return;
  }
}

bool Manager::processFrames(Connection* connection) {
  for (;;) {
    Frame frame;
    status_t status = connection->decoder.nextFrame(&frame);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) {
      dropConnection(connection, ManagerEventKind::PEER_DROPPED, "bad frame header");
      return false;
    }
    connection->spoke = true;
    // The next request starts its own clock.
    connection->partialSinceMs = 0;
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
    if (processFrames(connection)) setWatch(connection);
  }
  released_.clear();
}

void Manager::setWatch(Connection* connection) {
  uint32_t watched = 0;
  if (connection->waiting) {
    watched = EPOLLRDHUP;
  } else if (!connection->readClosed) {
    watched = READ_EVENTS;
  }
  if (!connection->out.empty()) watched |= EPOLLOUT;
  if (watched == connection->watched) return;
  epoll_event event{};
  event.events = watched;
  event.data.u64 = connection->id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection->fd.get(), &event) != 0) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "cannot watch the connection");
    return;
  }
  connection->watched = watched;
}

}  // namespace ipcpoke
