#include "manager/manager.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string_view>
#include <utility>

#include "base/errno_status.h"
#include "manager/payload_codec.h"
#include "transport/monotonic_clock.h"
#include "wire/connect_payload.h"
#include "wire/event_payload.h"
#include "wire/list_page.h"
#include "wire/lookup_host.h"
#include "wire/status_payload.h"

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
// How often a full uid may have all its connections asked whether their descriptors were read.
constexpr int64_t SETTLE_INTERVAL_MS = 20;
// Socket pairs made ahead for lookups: at most this many, and each pair's two descriptors at most
// a sixty-fourth of the budget, so a manager run with few descriptors makes every pair itself.
constexpr size_t MAX_READY_PAIRS = 32;
constexpr size_t READY_PAIRS_SHARE = 128;
// Entries a table may have room for beyond what it holds before it is shrunk.
constexpr size_t CONTAINER_SLACK = 256;
// The kernel keeps a process's command name to 15 bytes.
constexpr size_t MAX_COMMAND_BYTES = 15;

constexpr uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP;

static_assert(uint32_t(ManagerEventKind::POLICY_RELOADED) == LAST_EVENT_CODE &&
                  uint32_t(ManagerEventKind::PEER_CLOSED) > LAST_EVENT_CODE,
              "the kinds a monitor sees are numbered by their EVENT code, and only they");

std::vector<uint8_t> frameWithoutPayload(uint8_t kind, uint32_t arg) {
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  FrameHeader header;
  header.kind = kind;
  header.arg = arg;
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

}  // namespace

struct Manager::OutFrame {
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  UniqueFd fd;  // rides on the first byte, then is closed
  size_t charged = 0;  // what queueing it charged: its bytes' allocation and FRAME_BOOKKEEPING
};

namespace {

// The kind sits at offset 5 of every encoded header.
bool isConnect(const std::vector<uint8_t>& frame) {
  return frame.size() >= FRAME_HEADER_SIZE && frame[5] == FRAME_CONNECT;
}

// What a queued frame costs beyond its bytes: its place in the queue and the heap block of its
// bytes. Counted with the bytes, so the queued-bytes bound is a bound on memory: 60,000 unread
// 16-byte answers are 5.6 MB, not 960 KB.
constexpr size_t FRAME_QUEUE_ENTRY = 64;
constexpr size_t FRAME_BOOKKEEPING = FRAME_QUEUE_ENTRY + 32;
constexpr size_t FRAME_SLACK = 4096;

}  // namespace

struct Manager::Connection {
  ConnectionId id = 0;
  UniqueFd fd;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // The peer's supplementary groups, read once when a policy rule first asks: the kernel fixed
  // them when the peer connected, and a listing asks for every name it shows.
  mutable bool groupsRead = false;
  mutable std::vector<gid_t> groups;
  FrameDecoder decoder{FrameRole::MANAGER};
  std::deque<OutFrame> out;
  size_t queuedBytes = 0;
  size_t queuedFds = 0;
  uint32_t watched = READ_EVENTS;  // the epoll events asked for now
  size_t inFlightFds = 0;          // sent, and maybe not read yet
  bool spoke = false;              // a whole request has arrived
  int64_t partialSinceMs = 0;      // when the request now half in began to arrive; 0 for none
  bool readClosed = false;         // the peer finished sending; only its replies are left to write
  bool waiting = false;            // held by a WAIT for `waitName`, or a WAIT_GONE when `waitGone`
  bool waitGone = false;
  bool lookupHeld = false;         // ... or by a LOOKUP of it, for its service to start
  bool monitoring = false;
  bool takesWatch = false;  // a host that said it takes WATCH_CONTROL
  bool commandKnown = false;
  std::u16string waitName;
  std::u16string command;
  bool dirty = false;
  bool dead = false;
};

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

void Manager::emit(const ManagerEvent& event) {
  if (onEvent_) onEvent_(event);
  broadcast(event);
}

void Manager::broadcast(const ManagerEvent& event) {
  if (monitors_.empty()) return;
  // The kinds a monitor sees are numbered by their EVENT code (manager.h).
  uint32_t code = uint32_t(event.kind);
  if (code < 1 || code > LAST_EVENT_CODE) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  EventPayload payload;
  payload.seconds = uint32_t(now.tv_sec);
  payload.microseconds = int32_t(now.tv_nsec / 1000);
  payload.uid = uint32_t(event.uid);
  payload.pid = int32_t(event.pid);
  payload.status = event.status;
  payload.names = uint32_t(event.names);
  // The peer-level kinds are about no name.
  payload.hasName = event.kind != ManagerEventKind::ACCEPTS_PAUSED &&
                    event.kind != ManagerEventKind::CONNECTION_REFUSED &&
                    event.kind != ManagerEventKind::PEER_DROPPED;
  if (payload.hasName) payload.name = String16(event.name.data(), event.name.size());
  payload.hasReason = event.reason != nullptr && *event.reason != '\0';
  if (payload.hasReason) {
    // Reasons are the manager's own ASCII text, one unit a byte.
    std::u16string units;
    for (const char* p = event.reason; *p != '\0'; ++p) units.push_back(char16_t(uint8_t(*p)));
    payload.reason = String16(std::move(units));
  }
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  encodeEventPayload(payload, &bytes);
  FrameHeader header;
  header.kind = FRAME_EVENT;
  header.arg = code;
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  // Queued by hand rather than through queueFrame: dropping a monitor that cannot keep up reports
  // an event of its own, which must not reach this loop while it walks the monitors.
  std::vector<ConnectionId> overflowed;
  for (ConnectionId id : monitors_) {
    Connection* monitor = findConnection(id);
    if (monitor == nullptr) continue;
    size_t cost = bytes.size() + FRAME_BOOKKEEPING;
    if (monitor->queuedBytes + cost > limits_.maxQueuedBytes ||
        (!isReserved(monitor->uid) && !byteCharges_.fits(monitor->uid, cost))) {
      overflowed.push_back(id);
      continue;
    }
    chargeQueued(monitor, cost);
    OutFrame frame;
    frame.bytes = bytes;
    frame.charged = cost;
    monitor->out.push_back(std::move(frame));
    if (!monitor->dirty) {
      monitor->dirty = true;
      dirty_.push_back(monitor->id);
    }
  }
  for (ConnectionId id : overflowed) {
    if (Connection* monitor = findConnection(id)) {
      dropConnection(monitor, ManagerEventKind::PEER_DROPPED, "not reading its replies");
    }
  }
}

void Manager::reportNamesGone(Connection* connection, const char* reason) {
  if (monitors_.empty()) return;
  // Copied first: the events go out while the registry still holds the names.
  std::vector<std::u16string> names;
  registry_.visitNamesOf(connection->id, [&](const std::u16string& name) { names.push_back(name); });
  for (const std::u16string& name : names) {
    ManagerEvent event = eventAbout(ManagerEventKind::NAME_GONE, *connection);
    event.name = name;
    event.reason = reason;
    broadcast(event);
  }
}

ManagerEvent Manager::eventAbout(ManagerEventKind kind, const Connection& connection) {
  ManagerEvent event;
  event.kind = kind;
  event.uid = connection.uid;
  event.pid = connection.pid;
  return event;
}

PolicySubject Manager::subjectOf(const Connection& connection) {
  PolicySubject subject;
  subject.uid = connection.uid;
  subject.gid = connection.gid;
  subject.groups = [&connection]() {
    if (!connection.groupsRead) {
      connection.groupsRead = true;
      int fd = connection.fd.get();
      std::vector<gid_t> groups(64);
      socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
        if (errno != ERANGE) return connection.groups;
        groups.resize(size / sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
          return connection.groups;
        }
      }
      groups.resize(size / sizeof(gid_t));
      connection.groups = std::move(groups);
    }
    return connection.groups;
  };
  return subject;
}

pid_t Manager::pidOf(const Connection& connection) { return connection.pid; }
bool Manager::isDead(const Connection& connection) { return connection.dead; }

Manager::Connection* Manager::findConnection(ConnectionId id) {
  auto found = connections_.find(id);
  if (found == connections_.end() || found->second->dead) return nullptr;
  return found->second.get();
}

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

bool Manager::handleFrame(Connection* connection, Frame& frame) {
  const FrameHeader& header = frame.header;
  bool knownKind = header.kind == FRAME_LOOKUP || header.kind == FRAME_LIST ||
                   header.kind == FRAME_REGISTER || header.kind == FRAME_STATUS ||
                   header.kind == FRAME_LIST_OWNERS || header.kind == FRAME_WAIT ||
                   header.kind == FRAME_MONITOR || header.kind == FRAME_WAIT_GONE ||
                   header.kind == FRAME_RELOAD || header.kind == FRAME_POLICY ||
                   header.kind == FRAME_LIST_ACTIVATABLE || header.kind == FRAME_WATCH ||
                   header.kind == FRAME_WATCH_CONTROL;
  if (!knownKind) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "unexpected frame kind");
    return false;
  }
  if (header.flags != 0 || (header.kind != FRAME_REGISTER && header.arg != 0)) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "bad frame header fields");
    return false;
  }
  // The decoder has already held these two to an empty payload.
  if (header.kind == FRAME_STATUS) return handleStatus(connection);
  if (header.kind == FRAME_MONITOR) return handleMonitor(connection);
  if (header.kind == FRAME_RELOAD) return handleReload(connection);
  if (header.kind == FRAME_WATCH) return handleWatch(connection, frame);
  if (header.kind == FRAME_WATCH_CONTROL) return handleWatchNotice(connection);
  std::u16string name;
  bool isNull = false;
  if (decodeNamePayload(frame.payload.data(), frame.payload.size(), &name, &isNull) != OK) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "malformed name payload");
    return false;
  }
  switch (header.kind) {
    case FRAME_LOOKUP:
      return handleLookup(connection, name, isNull);
    case FRAME_LIST:
      return handleList(connection, name, isNull);
    case FRAME_LIST_OWNERS:
      return handleListOwners(connection, name, isNull);
    case FRAME_WAIT:
      return handleWait(connection, name, isNull, false);
    case FRAME_WAIT_GONE:
      return handleWait(connection, name, isNull, true);
    case FRAME_POLICY:
      return handlePolicy(connection, name, isNull);
    case FRAME_LIST_ACTIVATABLE:
      return handleListActivatable(connection, name, isNull);
    default:
      return handleRegister(connection, name, isNull, header.arg);
  }
}

bool Manager::refuseLookup(Connection* connection, const std::u16string& name, status_t status) {
  ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP_REFUSED, *connection);
  event.name = name;
  event.status = status;
  emit(event);
  if (connection->dead) return false;
  return queueReply(connection, FRAME_LOOKUP_REPLY, status);
}

bool Manager::handleLookup(Connection* connection, const std::u16string& name, bool isNull) {
  if (!monitors_.empty()) {
    // Told before the answer is queued, so a monitor sees the lookup before anything it causes.
    const Registration* found = isNull ? nullptr : registry_.findName(name);
    ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP, *connection);
    event.name = name;
    event.status = found != nullptr ? OK : NAME_NOT_FOUND;
    broadcast(event);
    if (connection->dead) return false;
  }
  if (!isNull && config_->policy.limitsLookups()) {
    PolicyDecision decision = decide(*connection, name, PolicyAction::LOOKUP);
    if (!decision.allowed) {
      std::string reason = "decided by " + decision.where;
      ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP_REFUSED, *connection);
      event.name = name;
      event.status = PERMISSION_DENIED;
      event.reason = reason.c_str();
      emit(event);
      if (connection->dead) return false;
      return queueReply(connection, FRAME_LOOKUP_REPLY, PERMISSION_DENIED);
    }
  }
  const Registration* registration = isNull ? nullptr : registry_.findName(name);
  Connection* target = registration ? findConnection(registration->connection) : nullptr;
  if (target == nullptr) {
    bool alive = true;
    if (!isNull && activateFor(connection, name, &alive)) return alive;
    return queueReply(connection, FRAME_LOOKUP_REPLY, NAME_NOT_FOUND);
  }
  size_t ownFds = target == connection ? 2 : 1;
  // A requester with its descriptors still queued gets the answer without one; only its queued
  // bytes, which a reader never leaves behind, get it dropped.
  if (connection->queuedFds + ownFds > limits_.maxQueuedFds) {
    return refuseLookup(connection, name, LIMIT_REACHED);
  }
  if (!isReserved(connection->uid)) {
    if (connection->queuedFds + connection->inFlightFds + 1 > limits_.maxHeldFdsPerConnection) {
      settleInFlight(connection);
    }
    if (connection->queuedFds + connection->inFlightFds + 1 > limits_.maxHeldFdsPerConnection ||
        !mayCharge(connection->uid, 1) ||
        !byteCharges_.fits(connection->uid, FRAME_HEADER_SIZE + FRAME_BOOKKEEPING)) {
      return refuseLookup(connection, name, LIMIT_REACHED);
    }
  }
  // A registrant that does not take its CONNECT frames costs its clients an answer, not its
  // registration: the manager cannot tell a wedged service from a busy one.
  size_t connectCost = FRAME_HEADER_SIZE + CONNECT_PAYLOAD_SIZE + FRAME_BOOKKEEPING;
  if (target != connection && (target->queuedFds >= limits_.maxQueuedFds ||
                               target->queuedBytes + connectCost > limits_.maxQueuedBytes)) {
    return refuseLookup(connection, name, LIMIT_REACHED);
  }
  UniqueFd serviceEnd;
  UniqueFd clientEnd;
  if (int error = pairs_->take(&serviceEnd, &clientEnd)) {
    status_t status = (error == EMFILE || error == ENFILE) ? LIMIT_REACHED : NO_MEMORY;
    return refuseLookup(connection, name, status);
  }
  if (target != connection) {
    // The client is answered first: it is waiting, and its first transaction can already be on
    // its way while the service is still being woken for CONNECT. The check above leaves room
    // for the CONNECT frame, so queueing it cannot fail.
    std::vector<uint8_t> connect = encodeConnectFrame(
        registration->objectId, {connection->uid, connection->gid, connection->pid});
    if (!queueFrame(connection, encodeFoundLookupReply({int32_t(target->pid), uint32_t(target->id)}),
                    std::move(clientEnd))) {
      return false;
    }
    queueFrame(target, std::move(connect), std::move(serviceEnd));
    return true;
  }
  if (!queueFrame(target,
                  encodeConnectFrame(registration->objectId,
                                     {connection->uid, connection->gid, connection->pid}),
                  std::move(serviceEnd))) {
    return false;
  }
  return queueFrame(connection, encodeFoundLookupReply({int32_t(target->pid), uint32_t(target->id)}),
                    std::move(clientEnd));
}

bool Manager::handleList(Connection* connection, const std::u16string& after, bool fromStart) {
  ListPageWriter page;
  bool more = registry_.visitNamesAfter(after, fromStart, [&](const std::u16string& name) {
    return !mayLookUp(*connection, name) || page.addName(name);
  });
  return queueFrame(connection, std::move(page).finish(FRAME_LIST_REPLY, more), UniqueFd());
}

bool Manager::handleRegister(Connection* connection, const std::u16string& name, bool isNull,
                             uint32_t objectId) {
  status_t status;
  std::string decidedBy;
  PolicyDecision decision;
  if (!isNull) decision = decide(*connection, name, PolicyAction::REGISTER);
  if (!isNull && !decision.allowed) {
    status = PERMISSION_DENIED;
    decidedBy = "decided by " + decision.where;
  } else if (isNull) {
    status = BAD_VALUE;
  } else {
    status = registry_.addName(name, connection->id, objectId, limits_.maxNamesPerConnection);
  }
  if (status == OK) noteCommand(connection);
  ManagerEvent event = eventAbout(
      status == OK ? ManagerEventKind::REGISTERED : ManagerEventKind::REGISTRATION_REFUSED,
      *connection);
  event.name = name;
  event.status = status;
  event.reason = decidedBy.c_str();
  emit(event);
  if (connection->dead) return false;
  if (status == OK) {
    if (activator_) activator_->nameRegistered(name);
    releaseWaiters(name, false);
  }
  if (status == OK && connection->takesWatch && !watches_.empty()) {
    std::vector<WatchOrder> orders;
    watches_.registered(connection->id, connection->uid, name, objectId, &orders);
    sendWatchOrders(&orders);
    if (connection->dead) return false;
  }
  return queueReply(connection, FRAME_REGISTER_REPLY, status);
}

void Manager::noteCommand(Connection* connection) {
  if (connection->commandKnown) return;
  connection->commandKnown = true;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/comm", int(connection->pid));
  UniqueFd file(moveAboveStandardStreams(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
  if (!file.valid()) return;
  char text[MAX_COMMAND_BYTES + 2];
  ssize_t length = read(file.get(), text, sizeof(text));
  if (length <= 0) return;
  while (length > 0 && text[length - 1] == '\n') --length;
  // The kernel's name is bytes; each byte becomes one unit, and a client turns them back.
  for (ssize_t i = 0; i < length && size_t(i) < MAX_COMMAND_BYTES; ++i) {
    connection->command.push_back(char16_t(uint8_t(text[i])));
  }
}

bool Manager::handleListOwners(Connection* connection, const std::u16string& after,
                               bool fromStart) {
  ListPageWriter page;
  bool more = registry_.visitAfter(
      after, fromStart, [&](const std::u16string& name, const Registration& registration) {
        if (!mayLookUp(*connection, name)) return true;
        const Connection* owner = findConnection(registration.connection);
        std::u16string_view command = owner ? std::u16string_view(owner->command) : u"";
        return page.addOwner(name, owner ? int32_t(owner->pid) : 0,
                             owner ? int32_t(owner->uid) : -1, command);
      });
  return queueFrame(connection, std::move(page).finish(FRAME_LIST_OWNERS_REPLY, more), UniqueFd());
}

bool Manager::handleStatus(Connection* connection) {
  auto word = [](size_t value) { return uint32_t(std::min<size_t>(value, INT32_MAX)); };
  StatusPayload status;
  status.pid = int32_t(getpid());
  status.uid = uint32_t(ownUid_);
  status.uptimeSeconds = uint32_t(std::min<int64_t>((monotonicMs() - startMs_) / 1000, INT32_MAX));
  status.connections = uint32_t(liveConnections_);
  status.names = uint32_t(registry_.nameCount());
  status.monitors = uint32_t(monitors_.size());
  status.maxConnections = word(limits_.maxConnections);
  status.maxConnectionsPerUid = word(limits_.maxConnectionsPerUid);
  status.maxQueuedBytes = word(limits_.maxQueuedBytes);
  status.maxQueuedFds = word(limits_.maxQueuedFds);
  status.maxNamesPerConnection = word(limits_.maxNamesPerConnection);
  // Its presence tells a service process that this manager takes its WATCH_CONTROL notice.
  status.watches = uint32_t(watches_.size());
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  encodeStatusPayload(status, &bytes);
  FrameHeader header;
  header.kind = FRAME_STATUS_REPLY;
  header.arg = uint32_t(OK);
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return queueFrame(connection, std::move(bytes), UniqueFd());
}

bool Manager::handleWait(Connection* connection, const std::u16string& name, bool isNull,
                         bool gone) {
  uint8_t replyKind = gone ? FRAME_WAIT_GONE_REPLY : FRAME_WAIT_REPLY;
  if (isNull || Registry::validateName(name) != OK) {
    return queueReply(connection, replyKind, BAD_VALUE);
  }
  // Whether a name is there is for those who may look it up.
  if (!mayLookUp(*connection, name)) return queueReply(connection, replyKind, PERMISSION_DENIED);
  // A WAIT is answered at once for a registered name, a WAIT_GONE for one that is not.
  if ((registry_.findName(name) != nullptr) != gone) return queueReply(connection, replyKind, OK);
  connection->waiting = true;
  connection->waitGone = gone;
  connection->waitName = name;
  (gone ? goneWaiters_ : waiters_)[name].push_back(connection->id);
  return true;
}

void Manager::releaseGoneWaiters(Connection* owner) {
  // Nobody waits for a name to go far more often than somebody does: then nothing is copied.
  if (goneWaiters_.empty()) return;
  std::vector<std::u16string> names;
  registry_.visitNamesOf(owner->id, [&](const std::u16string& name) {
    if (goneWaiters_.count(name) != 0) names.push_back(name);
  });
  registry_.removeConnection(owner->id);
  for (const std::u16string& name : names) releaseWaiters(name, true);
}

void Manager::releaseWaiters(const std::u16string& name, bool gone) {
  auto& waiters = gone ? goneWaiters_ : waiters_;
  auto found = waiters.find(name);
  if (found == waiters.end()) return;
  std::vector<ConnectionId> ids = std::move(found->second);
  waiters.erase(found);
  for (ConnectionId id : ids) {
    Connection* waiter = findConnection(id);
    if (waiter == nullptr || waiter->dead || !waiter->waiting || waiter->waitGone != gone) {
      continue;
    }
    waiter->waiting = false;
    waiter->waitName.clear();
    if (waiter->lookupHeld) {
      // Looked up afresh, now that the name is there: the policy and the limits as for any.
      waiter->lookupHeld = false;
      if (!handleLookup(waiter, name, false) || waiter->dead) continue;
    } else if (!queueReply(waiter, gone ? FRAME_WAIT_GONE_REPLY : FRAME_WAIT_REPLY, OK)) {
      continue;
    }
    released_.push_back(id);
  }
}

bool Manager::activateFor(Connection* connection, const std::u16string& name, bool* alive) {
  const ActivatableService* service = activator_ ? config_->services.find(name) : nullptr;
  if (service == nullptr) return false;
  status_t status = OK;
  if (!activator_->isStarting(name)) {
    // The files cannot grant what the policy refuses: a start whose user may not register the
    // name would only run into the time-out.
    PolicySubject user;
    user.uid = service->uid;
    user.gid = service->gid;
    std::vector<gid_t> groups = service->groups;
    user.groups = [groups]() { return groups; };
    PolicyDecision decision =
        config_->policy.decide(name, PolicyAction::REGISTER, user, ownUid_);
    if (!decision.allowed) {
      ActivationReport report;
      report.kind = ActivationReport::FAILED;
      report.name = name;
      report.file = service->file;
      report.uid = service->uid;
      report.status = ACTIVATION_FAILED_STATUS;
      report.reason = "not started: the policy does not let its user register the name (" +
                      decision.where + ")";
      reportActivation(report);
      status = ACTIVATION_FAILED_STATUS;
    } else {
      status = activator_->request(*service, name);
    }
  }
  if (connection->dead) {
    *alive = false;
    return true;
  }
  if (status != OK) {
    *alive = queueReply(connection, FRAME_LOOKUP_REPLY, status);
    return true;
  }
  // Held like a WAIT, so the replies keep the order of the requests.
  connection->waiting = true;
  connection->waitGone = false;
  connection->lookupHeld = true;
  connection->waitName = name;
  waiters_[name].push_back(connection->id);
  *alive = true;
  return true;
}

void Manager::failHeldLookups(const std::vector<std::u16string>& names, status_t status) {
  for (const std::u16string& name : names) {
    auto found = waiters_.find(name);
    if (found == waiters_.end()) continue;
    std::vector<ConnectionId> kept;
    for (ConnectionId id : found->second) {
      Connection* waiter = findConnection(id);
      if (waiter == nullptr || !waiter->waiting) continue;
      if (!waiter->lookupHeld) {
        kept.push_back(id);  // a WAIT goes on waiting
        continue;
      }
      waiter->waiting = false;
      waiter->lookupHeld = false;
      waiter->waitName.clear();
      if (queueReply(waiter, FRAME_LOOKUP_REPLY, status)) released_.push_back(id);
    }
    found = waiters_.find(name);
    if (found == waiters_.end()) continue;
    if (kept.empty()) {
      waiters_.erase(found);
    } else {
      found->second = std::move(kept);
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

bool Manager::handleMonitor(Connection* connection) {
  if (connection->uid != ownUid_ && connection->uid != 0) {
    return queueReply(connection, FRAME_MONITOR_REPLY, PERMISSION_DENIED);
  }
  if (!connection->monitoring) {
    connection->monitoring = true;
    monitors_.push_back(connection->id);
  }
  return queueReply(connection, FRAME_MONITOR_REPLY, OK);
}

bool Manager::handleWatch(Connection* connection, const Frame& frame) {
  auto hostOf = [this](ConnectionId id) {
    WatchHost host;
    if (Connection* found = findConnection(id)) host = {true, found->uid, found->takesWatch};
    return host;
  };
  UniqueFd watcherEnd;
  std::vector<WatchOrder> orders;
  // Only root and this manager's uid can register, so no other uid has a service to watch; nor
  // may it take up the watches root and the services' owner have.
  status_t status = isReserved(connection->uid)
                        ? watches_.open(connection->id, connection->uid, frame.payload.data(),
                                        frame.payload.size(), registry_, hostOf, &watcherEnd,
                                        &orders)
                        : PERMISSION_DENIED;
  bool kept = queueFrame(connection, frameWithoutPayload(FRAME_WATCH_REPLY, uint32_t(status)),
                         std::move(watcherEnd));
  sendWatchOrders(&orders);
  return kept && !connection->dead;
}

bool Manager::handleWatchNotice(Connection* connection) {
  // Not answered. Names registered before it came are watched from now on.
  connection->takesWatch = true;
  if (watches_.empty()) return true;
  std::vector<WatchOrder> orders;
  registry_.visitNamesOf(connection->id, [&](const std::u16string& name) {
    if (const Registration* registration = registry_.findName(name)) {
      watches_.registered(connection->id, connection->uid, name, registration->objectId, &orders);
    }
  });
  sendWatchOrders(&orders);
  return !connection->dead;
}

void Manager::sendWatchOrders(std::vector<WatchOrder>* orders) {
  for (WatchOrder& order : *orders) {
    if (Connection* host = findConnection(order.to)) {
      queueFrame(host, std::move(order.frame), std::move(order.fd));
    }
  }
}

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
