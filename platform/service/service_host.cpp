// ServiceHost: registration with the manager and the event loop that serves clients.
//
// One epoll set watches the manager connection, an eventfd that requestStop() writes, and every
// client connection. The manager connection keeps an output queue and, in order, one entry per
// REGISTER still waiting for its reply, so registrations can be pipelined when the host
// reconnects to a restarted manager while CONNECT frames keep arriving in between.
//
// A client connection is read only while it has no reply waiting to go out: a client that sends
// requests without reading replies stalls itself, and the host's memory for it stays bounded by
// one request and one reply.
//
// A connection the host ends is taken out of the epoll set and shut down before it is closed.
// close() alone ends neither while another copy of the descriptor lives: the manager's own copy of
// a client connection in the moment after it sent it, or a child this process forked. The epoll
// entry would outlive the descriptor, and the kernel defers the release of a socket whose last
// reference such an entry's poll drops until this thread next returns from epoll_wait, which can
// be never while the host is idle: the client would wait out its time-out instead of hearing at
// once that the service dropped it.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/errno_status.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/vector.h"
#include "service/call_trace.h"
#include "service/caller_scope.h"
#include "wire/frame.h"
#include "wire/little_endian.h"
#include "transport/manager_connection.h"
#include "transport/ready_notice.h"
#include "transport/request_timeout.h"
#include "wire/service_name.h"
#include "wire/socket_io.h"
#include "transport/uid_charges.h"
#include "transport/socket_wait.h"

namespace ipcpoke {
namespace {

constexpr int RECONNECT_INTERVAL_MS = 100;
// How often a host started before its manager tries again, and when it says it is waiting.
constexpr int LATE_MANAGER_RETRY_MS = 50;
constexpr int LATE_MANAGER_NOTICE_MS = 1000;
constexpr int MAX_EVENTS = 64;
// Reads of the manager connection one wake-up makes before the other connections get a turn.
constexpr int MANAGER_READS_PER_WAKE = 32;
// REGISTER requests sent and not yet answered, at most, whether for a batch or for the names
// registered anew after a manager restarts: their answers queued at the manager stay far below
// what it lets one connection leave unread.
constexpr size_t REGISTERS_IN_FLIGHT = 1024;
// Replies already queued past which the host stops decoding a client's buffered requests.
constexpr size_t CLIENT_OUTPUT_LIMIT = 64 * 1024;
// Sent output kept at the front of a queue before it is compacted away.
constexpr size_t COMPACT_THRESHOLD = 64 * 1024;

// Client connections of one uid without reserved room (not root, not this process's uid): at
// least this many, so 256 busy clients of one user fit, or a sixteenth of the descriptor limit
// when that is more; all such uids together hold at most half of it.
constexpr size_t MIN_CLIENTS_PER_UID = 384;
constexpr size_t CLIENTS_PER_UID_SHARE = 16;
constexpr size_t SHARED_CLIENTS_SHARE = 2;
// Request and reply memory of one such uid (partial requests, queued replies), and of all of them.
constexpr size_t BYTES_PER_UID = 64 << 20;
constexpr size_t SHARED_BYTES = 256 << 20;

constexpr int64_t NOT_IN_BATCH = -1;

// A client that has sent no whole request this long after its connection arrived, or has held a
// partial one this long, is dropped: longer than the manager's 10 s, since a client may look a
// name up well before it calls. IPCPOKE_PEER_TIMEOUT_MS sets another.
constexpr int64_t DEFAULT_PEER_TIMEOUT_MS = 30000;

// The readiness notice goes out once per process, from the first host that is ready.
std::atomic<bool> gReadyNoticeSent{false};

constexpr uint64_t TAG_WAKE = UINT64_MAX;
constexpr uint64_t TAG_MANAGER = UINT64_MAX - 1;

// A queue of bytes to write to a non-blocking socket.
struct OutputQueue {
  std::vector<uint8_t> bytes;
  size_t sent = 0;

  bool pending() const { return sent < bytes.size(); }
  size_t size() const { return bytes.size() - sent; }
  void clear() {
    // A large reply's room is given back once it is out, so an idle client costs no more than a
    // fresh one, and what its uid is charged falls with it.
    if (bytes.capacity() > COMPACT_THRESHOLD) {
      std::vector<uint8_t>().swap(bytes);
    } else {
      bytes.clear();
    }
    sent = 0;
  }
  // Writes what the socket takes now. False when the peer is gone.
  bool flush(int fd) {
    while (pending()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (!pending()) {
      clear();
    } else if (sent >= COMPACT_THRESHOLD) {
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      sent = 0;
    }
    return true;
  }
};

struct ClientConnection {
  ClientConnection(UniqueFd socketFd, uint32_t serviceId, const CallerIdentity& identity)
      : fd(std::move(socketFd)), service(serviceId), caller(identity) {}

  UniqueFd fd;
  uint32_t service;
  CallerIdentity caller;       // from the CONNECT that brought the connection
  uint64_t serial = 0;         // tells it from a later client on the same descriptor
  bool spoke = false;          // a whole request has arrived
  int64_t partialSinceMs = 0;  // when the request now half in began to arrive; 0 for none
  bool charged = false;        // its uid has no reserved room
  size_t chargedBytes = 0;     // what its uid is charged for the buffers below
  FrameDecoder decoder{FrameRole::SERVICE};
  OutputQueue output;
  uint32_t watched = EPOLLIN;
};

struct Registration {
  String16 name;
  uint32_t id;
};

}  // namespace

struct ServiceHost::State {
  State();

  bool connectManager(int timeoutMs, int* error = nullptr);
  // Connects, waiting as long as it takes for a manager that is not there yet (no socket, or a
  // stale one) and saying so once on standard error after a second. NOT_CONNECTED for any other
  // failure, or when requestStop() ends the wait.
  status_t awaitManager(int timeoutMs);
  void dropManager();
  // `slot` is the request's place in the batch addServices() waits for, or NOT_IN_BATCH.
  void queueRegister(const String16& name, uint32_t id, int64_t slot);
  void sendQueuedRegisters();
  void answerSlot(int64_t slot, status_t status);
  status_t registerBatch(const Vector<String16>& names, const sp<Service>& service, size_t* failed);
  void flushManager();
  void readManager();
  // Handles every whole frame read so far; false when the manager broke the protocol.
  bool takeManagerFrames();
  void watchManager();

  // Stops watching a connection this host ends and shuts it down; the caller then closes it.
  void endWatched(int fd);
  // Sends the readiness notice once every name is registered, if no host of this process has.
  void noticeReadyOnce();
  void addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd);
  void dropClient(ClientConnection* client);
  void serviceClient(ClientConnection* client, uint32_t events);
  // False when the client broke the protocol.
  bool serveRequests(ClientConnection* client);
  void answer(ClientConnection* client, const Frame& request);

  UniqueFd epoll;
  UniqueFd wake;
  status_t setupError = OK;
  std::atomic<bool> stopRequested{false};

  std::vector<sp<Service>> services;   // indexed by object id
  std::vector<String16> serviceNames;  // indexed by object id, for the call trace
  bool tracing = callTraceEnabled();
  std::vector<Registration> registrations;

  ManagerConnection manager;
  OutputQueue managerOutput;
  uint32_t managerWatched = 0;
  // One entry per REGISTER sent and not yet answered, in sending order: its batch slot.
  std::deque<int64_t> awaiting;
  // REGISTER requests not yet sent: at most REGISTERS_IN_FLIGHT wait for their answers at once.
  struct Unsent {
    String16 name;
    uint32_t id;
    int64_t slot;
  };
  std::deque<Unsent> unsent;
  std::vector<status_t> batchStatus;  // the batch addServices() waits for
  size_t batchAnswered = 0;
  int64_t nextReconnectMs = 0;

  std::vector<std::unique_ptr<ClientConnection>> clients;  // indexed by descriptor
  uid_t ownUid = geteuid();
  UidCharges clientCharges;  // connections of uids without reserved room
  UidCharges byteCharges;    // and their buffered bytes
  // Whether the buffers of `client` still fit its uid's bounds, after charging their growth.
  bool chargeBuffers(ClientConnection* client);
  // Drops the clients that have sent nothing, or held a partial request, for longer than
  // peerTimeoutMs. Answers the milliseconds until the next may be due, or -1 for none.
  int expireStalledClients();

  struct Clock {
    int fd;
    uint64_t serial;
    int64_t sinceMs;
  };
  int64_t peerTimeoutMs = DEFAULT_PEER_TIMEOUT_MS;
  uint64_t nextSerial = 1;
  std::deque<Clock> silentClients;   // in the order they connected
  std::deque<Clock> partialClients;  // in the order their partial requests began
};

ServiceHost::State::State() {
  // Every client connection is a descriptor: take all the kernel allows, as the manager does.
  rlim_t descriptors = raiseDescriptorLimit();
  size_t budget = descriptors == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(descriptors);
  size_t perUid = budget / CLIENTS_PER_UID_SHARE;
  if (perUid < MIN_CLIENTS_PER_UID) perUid = MIN_CLIENTS_PER_UID;
  size_t shared = budget / SHARED_CLIENTS_SHARE;
  if (shared < perUid) shared = perUid;
  clientCharges = UidCharges(perUid, shared);
  if (const char* text = getenv(PEER_TIMEOUT_ENV)) {
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (*text != '\0' && *end == '\0' && value > 0) peerTimeoutMs = value;
  }
  byteCharges = UidCharges(BYTES_PER_UID, SHARED_BYTES);
  epoll.reset(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  wake.reset(moveAboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!epoll.valid() || !wake.valid()) {
    setupError = statusFromErrno(errno);
    return;
  }
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = TAG_WAKE;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
    setupError = statusFromErrno(errno);
  }
}

bool ServiceHost::State::connectManager(int timeoutMs, int* error) {
  if (manager.connectTo(managerSocketPath(), timeoutMs, error) != OK) return false;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = TAG_MANAGER;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, manager.fd(), &event) != 0) {
    manager.disconnect();
    return false;
  }
  managerWatched = EPOLLIN;
  // A new manager knows none of this host's names; a name another process took meanwhile
  // fails here and is tried again on the next reconnect.
  for (const Registration& registration : registrations) {
    queueRegister(registration.name, registration.id, NOT_IN_BATCH);
  }
  flushManager();
  return manager.isConnected();
}

void ServiceHost::State::dropManager() {
  endWatched(manager.fd());
  manager.disconnect();
  managerOutput.clear();
  managerWatched = 0;
  for (int64_t slot : awaiting) answerSlot(slot, NOT_CONNECTED);
  awaiting.clear();
  for (const Unsent& request : unsent) answerSlot(request.slot, NOT_CONNECTED);
  unsent.clear();
  nextReconnectMs = monotonicMs();
}

void ServiceHost::State::noticeReadyOnce() {
  if (gReadyNoticeSent.load()) return;
  if (!registrations.empty() &&
      (!manager.isConnected() || !awaiting.empty() || !unsent.empty())) {
    return;
  }
  if (!gReadyNoticeSent.exchange(true)) sendReadyNotice();
}

void ServiceHost::State::answerSlot(int64_t slot, status_t status) {
  if (slot == NOT_IN_BATCH) return;
  batchStatus[static_cast<size_t>(slot)] = status;
  ++batchAnswered;
}

void ServiceHost::State::queueRegister(const String16& name, uint32_t id, int64_t slot) {
  unsent.push_back({name, id, slot});
  sendQueuedRegisters();
}

void ServiceHost::State::sendQueuedRegisters() {
  // The manager queues every answer until it is read, and counts what it queues against this
  // connection; a window keeps tens of thousands of names from outrunning the reads of their
  // answers, which got the host dropped as a peer that does not read.
  while (!unsent.empty() && awaiting.size() < REGISTERS_IN_FLIGHT) {
    const Unsent& request = unsent.front();
    Parcel payload;
    payload.writeString16(request.name);
    appendFrame(&managerOutput.bytes, FRAME_REGISTER, 0, request.id, payload.data(),
                payload.dataSize());
    awaiting.push_back(request.slot);
    unsent.pop_front();
  }
}

void ServiceHost::State::watchManager() {
  if (!manager.isConnected()) return;
  uint32_t wanted = EPOLLIN | (managerOutput.pending() ? uint32_t{EPOLLOUT} : 0u);
  if (wanted == managerWatched) return;
  epoll_event event = {};
  event.events = wanted;
  event.data.u64 = TAG_MANAGER;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, manager.fd(), &event) == 0) managerWatched = wanted;
}

void ServiceHost::State::flushManager() {
  if (!managerOutput.flush(manager.fd())) {
    dropManager();
    return;
  }
  watchManager();
}

void ServiceHost::State::readManager() {
  // The kernel ends a read at a passed descriptor, so each CONNECT takes a read of its own; going
  // back to epoll_wait between them cost as much again as the reads.
  for (int round = 0; round < MANAGER_READS_PER_WAKE; ++round) {
    status_t status = manager.readAvailable();
    if (status == NOT_ENOUGH_DATA) break;
    if (status != OK || !takeManagerFrames()) {
      dropManager();
      return;
    }
  }
  // Answers make room for registrations still waiting to go out.
  if (managerOutput.pending()) flushManager();
}

bool ServiceHost::State::takeManagerFrames() {
  for (;;) {
    Frame frame;
    UniqueFd descriptor;
    status_t status = manager.nextFrame(&frame, &descriptor);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) return false;
    if (frame.header.kind == FRAME_CONNECT) {
      // The decoder lets CONNECT through only with its whole payload.
      const uint8_t* payload = frame.payload.data();
      CallerIdentity caller;
      caller.uid = static_cast<uid_t>(loadLe32(payload));
      caller.gid = static_cast<gid_t>(loadLe32(payload + 4));
      caller.pid = static_cast<pid_t>(loadLe32(payload + 8));
      addClient(frame.header.arg, caller, std::move(descriptor));
    } else if (frame.header.kind == FRAME_REGISTER_REPLY && !awaiting.empty()) {
      int64_t slot = awaiting.front();
      awaiting.pop_front();
      answerSlot(slot, static_cast<status_t>(frame.header.arg));
      sendQueuedRegisters();
    } else {
      return false;  // a reply to nothing this host asked
    }
  }
}

void ServiceHost::State::addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd) {
  if (!fd.valid() || id >= services.size() || services[id] == nullptr) return;
  // Past its uid's bound a connection is closed at once: the client reads end of stream, and its
  // transaction fails DEAD_OBJECT without waiting.
  bool charged = caller.uid != 0 && caller.uid != ownUid;
  if (charged && !clientCharges.fits(caller.uid, 1)) return;
  // Left blocking: every read and write on a client connection passes MSG_DONTWAIT, which spares
  // two fcntl calls a connection.
  int number = fd.get();
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<uint64_t>(number);
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, number, &event) != 0) return;
  if (clients.size() <= static_cast<size_t>(number)) clients.resize(number + 1);
  clients[number] = std::make_unique<ClientConnection>(std::move(fd), id, caller);
  clients[number]->charged = charged;
  clients[number]->serial = nextSerial++;
  silentClients.push_back({number, clients[number]->serial, monotonicMs()});
  if (charged) clientCharges.add(caller.uid, 1);
}

void ServiceHost::State::endWatched(int fd) {
  if (fd < 0) return;
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  shutdown(fd, SHUT_RDWR);
}

void ServiceHost::State::dropClient(ClientConnection* client) {
  if (client->charged) {
    clientCharges.remove(client->caller.uid, 1);
    byteCharges.remove(client->caller.uid, client->chargedBytes);
  }
  int number = client->fd.get();
  endWatched(number);
  clients[number].reset();
}

bool ServiceHost::State::chargeBuffers(ClientConnection* client) {
  if (!client->charged) return true;
  size_t now = client->decoder.bufferCapacity() + client->output.bytes.capacity();
  uid_t uid = client->caller.uid;
  if (now < client->chargedBytes) {
    byteCharges.remove(uid, client->chargedBytes - now);
  } else if (now > client->chargedBytes) {
    if (!byteCharges.fits(uid, now - client->chargedBytes)) return false;
    byteCharges.add(uid, now - client->chargedBytes);
  }
  client->chargedBytes = now;
  return true;
}

int ServiceHost::State::expireStalledClients() {
  int64_t now = monotonicMs();
  auto current = [&](const Clock& clock) -> ClientConnection* {
    if (clock.fd < 0 || static_cast<size_t>(clock.fd) >= clients.size()) return nullptr;
    ClientConnection* client = clients[clock.fd].get();
    return client != nullptr && client->serial == clock.serial ? client : nullptr;
  };
  // Every clock runs for the same time, so only the front of each queue can be due.
  while (!silentClients.empty() && silentClients.front().sinceMs + peerTimeoutMs <= now) {
    ClientConnection* client = current(silentClients.front());
    silentClients.pop_front();
    if (client != nullptr && !client->spoke) dropClient(client);
  }
  while (!partialClients.empty() && partialClients.front().sinceMs + peerTimeoutMs <= now) {
    Clock clock = partialClients.front();
    partialClients.pop_front();
    ClientConnection* client = current(clock);
    if (client != nullptr && client->partialSinceMs == clock.sinceMs) dropClient(client);
  }
  int64_t next = -1;
  if (!silentClients.empty()) next = silentClients.front().sinceMs + peerTimeoutMs;
  if (!partialClients.empty() &&
      (next < 0 || partialClients.front().sinceMs + peerTimeoutMs < next)) {
    next = partialClients.front().sinceMs + peerTimeoutMs;
  }
  if (next < 0) return -1;
  return static_cast<int>(next > now ? next - now : 0);
}

void ServiceHost::State::answer(ClientConnection* client, const Frame& request) {
  const sp<Service>& service = services[client->service];
  Parcel reply;
  status_t status;
  CallRecord record;
  timespec started{};
  if (tracing) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &started);
    record.startSeconds = wall.tv_sec;
    record.startMicroseconds = static_cast<int32_t>(wall.tv_nsec / 1000);
  }
  CallerScope scope(client->caller);
  // An exception from a service's own code ends that call, not the host and its other clients.
  try {
    if (request.header.arg == INTERFACE_NAME_QUERY) {
      status = service->onInterfaceQuery(&reply);
    } else {
      Parcel data;
      data.setData(request.payload.data(), request.payload.size());
      status = service->onTransact(request.header.arg, data, &reply, request.header.flags);
    }
  } catch (...) {
    reply.freeData();
    status = FAILED_TRANSACTION;
  }
  if (status == OK && (reply.errorCheck() != OK || reply.dataSize() > Parcel::MAX_SIZE)) {
    status = TOO_LARGE;
  }
  // Statuses on the wire are negative; a positive one from a service still means failure.
  if (status > 0) status = FAILED_TRANSACTION;
  bool carriesReply = status == OK;
  appendFrame(&client->output.bytes, FRAME_REPLY, 0, static_cast<uint32_t>(status),
              carriesReply ? reply.data() : nullptr, carriesReply ? reply.dataSize() : 0);
  if (tracing) {
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    record.durationNs =
        (ended.tv_sec - started.tv_sec) * 1000000000LL + (ended.tv_nsec - started.tv_nsec);
    record.code = request.header.arg;
    record.requestBytes = request.payload.size();
    record.replyBytes = carriesReply ? reply.dataSize() : 0;
    record.status = status;
    record.caller = client->caller;
    writeCallTrace(serviceNames[client->service], record);
  }
}

bool ServiceHost::State::serveRequests(ClientConnection* client) {
  while (client->output.size() < CLIENT_OUTPUT_LIMIT) {
    Frame request;
    status_t status = client->decoder.nextFrame(&request);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK || request.header.kind != FRAME_TRANSACTION) return false;
    client->spoke = true;
    client->partialSinceMs = 0;
    answer(client, request);
  }
  return true;
}

void ServiceHost::State::serviceClient(ClientConnection* client, uint32_t events) {
  if (client->output.pending() && !client->output.flush(client->fd.get())) {
    dropClient(client);
    return;
  }
  if (!client->output.pending() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    size_t capacity = 0;
    uint8_t* space = client->decoder.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) {
      dropClient(client);
      return;
    }
    // No descriptor travels on a service connection: a client that attaches one is broken or
    // hostile and is dropped, and what it attached is closed with it.
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t n = recvWithFds(client->fd.get(), space, capacity, &fds, 1, &truncated, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && n != -EAGAIN) || !fds.empty() || truncated) {
      dropClient(client);
      return;
    }
    if (n > 0) client->decoder.commit(static_cast<size_t>(n));
  }
  if (!serveRequests(client) || !client->output.flush(client->fd.get()) || !chargeBuffers(client)) {
    dropClient(client);
    return;
  }
  if (client->decoder.pendingBytes() == 0) {
    client->partialSinceMs = 0;
  } else if (client->partialSinceMs == 0) {
    client->partialSinceMs = monotonicMs();
    partialClients.push_back({client->fd.get(), client->serial, client->partialSinceMs});
  }
  uint32_t wanted = client->output.pending() ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN};
  if (wanted != client->watched) {
    epoll_event event = {};
    event.events = wanted;
    event.data.u64 = static_cast<uint64_t>(client->fd.get());
    if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, client->fd.get(), &event) != 0) {
      dropClient(client);
      return;
    }
    client->watched = wanted;
  }
}

ServiceHost::ServiceHost() : state_(std::make_unique<State>()) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::State::awaitManager(int timeoutMs) {
  int64_t startMs = monotonicMs();
  bool noticed = false;
  for (;;) {
    int error = 0;
    if (connectManager(timeoutMs, &error)) return OK;
    // A missing socket or one nobody listens on is a manager that has not started yet, as when a
    // service and its manager are started together; anything else will not mend by waiting.
    if (manager.isConnected() || (error != ENOENT && error != ECONNREFUSED)) return NOT_CONNECTED;
    if (!noticed && monotonicMs() - startMs >= LATE_MANAGER_NOTICE_MS) {
      noticed = true;
      std::string line = std::string(program_invocation_short_name) +
                         ": waiting for the service manager at " + managerSocketPath() + "\n";
      // One write(2), unbuffered, like the call trace, so it reaches the stream whole and at once.
      ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    }
    // The wake descriptor lets requestStop(), from a signal handler too, end the wait.
    pollfd wakeWatch = {wake.get(), POLLIN, 0};
    poll(&wakeWatch, 1, LATE_MANAGER_RETRY_MS);
    if (stopRequested.load()) return NOT_CONNECTED;
  }
}

status_t ServiceHost::State::registerBatch(const Vector<String16>& names,
                                           const sp<Service>& service, size_t* failed) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (checkServiceName(names[i].view()) != OK || service == nullptr) {
      if (failed != nullptr) *failed = i;
      return BAD_VALUE;
    }
  }
  if (failed != nullptr) *failed = 0;
  if (setupError != OK) return setupError;
  int timeoutMs = requestTimeoutMs();
  if (!manager.isConnected()) {
    status_t reached = awaitManager(timeoutMs);
    if (reached != OK) return reached;
  }

  size_t firstId = services.size();
  batchStatus.assign(names.size(), NOT_CONNECTED);
  batchAnswered = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    services.push_back(service);
    serviceNames.push_back(names[i]);
  }
  // The manager keeps every reply its peer has not read yet and drops a peer whose replies pass
  // its bound, so a batch of thousands sent whole was dropped part-way whenever the manager
  // answered faster than this thread read. queueRegister keeps a window of unanswered requests
  // and sends the rest as answers come, which holds the replies within the bound whatever the
  // batch's size.
  for (size_t i = 0; i < names.size(); ++i) {
    queueRegister(names[i], static_cast<uint32_t>(firstId + i), static_cast<int64_t>(i));
  }
  flushManager();

  // The time-out runs from the last answer, so a long batch that keeps moving never times out.
  size_t answeredBefore = batchAnswered;
  Deadline deadline(timeoutMs);
  while (batchAnswered < names.size()) {
    short events = POLLIN | (managerOutput.pending() ? POLLOUT : 0);
    status_t ready = waitFor(manager.fd(), events, deadline.remainingMs());
    if (ready != OK && ready != DEAD_OBJECT) {
      // Answers may still come, but nothing would match them to this call any more.
      dropManager();
      for (status_t& status : batchStatus) {
        if (status == NOT_CONNECTED) status = ready;
      }
      break;
    }
    if (managerOutput.pending()) flushManager();
    if (manager.isConnected()) readManager();
    // Requests never sent stay NOT_CONNECTED, as the ones in flight were answered.
    if (!manager.isConnected()) break;
    if (batchAnswered != answeredBefore) {
      answeredBefore = batchAnswered;
      deadline = Deadline(timeoutMs);
    }
  }

  status_t result = OK;
  for (size_t i = 0; i < names.size(); ++i) {
    size_t id = firstId + i;
    if (batchStatus[i] == OK) {
      registrations.push_back({names[i], static_cast<uint32_t>(id)});
    } else {
      // The id stays taken so later ids keep their meaning; a CONNECT for it is refused.
      services[id] = nullptr;
      if (result == OK) {
        result = batchStatus[i];
        if (failed != nullptr) *failed = i;
      }
    }
  }
  // Trailing refused ids can go, which keeps a host that retries a taken name from growing.
  while (services.size() > firstId && services.back() == nullptr) {
    services.pop_back();
    serviceNames.pop_back();
  }
  batchStatus.clear();
  return result;
}

status_t ServiceHost::addService(const String16& name, const sp<Service>& service) {
  Vector<String16> names;
  names.add(name);
  return state_->registerBatch(names, service, nullptr);
}

status_t ServiceHost::addServices(const Vector<String16>& names, const sp<Service>& service,
                                  size_t* failed) {
  return state_->registerBatch(names, service, failed);
}

status_t ServiceHost::run() {
  State& state = *state_;
  if (state.setupError != OK) return state.setupError;
  epoll_event events[MAX_EVENTS];
  while (!state.stopRequested.load()) {
    int timeoutMs = -1;
    if (!state.manager.isConnected() && !state.registrations.empty()) {
      int64_t now = monotonicMs();
      if (now >= state.nextReconnectMs && !state.connectManager(0)) {
        state.nextReconnectMs = now + RECONNECT_INTERVAL_MS;
      }
      if (!state.manager.isConnected()) {
        timeoutMs = static_cast<int>(state.nextReconnectMs > now ? state.nextReconnectMs - now : 0);
      }
    }
    state.noticeReadyOnce();
    int clientsDueMs = state.expireStalledClients();
    if (clientsDueMs >= 0 && (timeoutMs < 0 || clientsDueMs < timeoutMs)) timeoutMs = clientsDueMs;
    int count = epoll_wait(state.epoll.get(), events, MAX_EVENTS, timeoutMs);
    if (count < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == TAG_WAKE) {
        uint64_t ignored;
        while (read(state.wake.get(), &ignored, sizeof(ignored)) > 0) {
        }
        state.stopRequested.store(true);
      } else if (tag == TAG_MANAGER) {
        if (!state.manager.isConnected()) continue;
        if (events[i].events & EPOLLOUT) state.flushManager();
        if (state.manager.isConnected()) state.readManager();
      } else if (tag < state.clients.size() && state.clients[tag] != nullptr) {
        state.serviceClient(state.clients[tag].get(), events[i].events);
      }
    }
  }
  // A stop ends this run only; drain what requestStop() left so a later run() serves again.
  uint64_t ignored;
  while (read(state.wake.get(), &ignored, sizeof(ignored)) > 0) {
  }
  state.stopRequested.store(false);
  return OK;
}

void ServiceHost::requestStop() {
  state_->stopRequested.store(true);
  if (state_->wake.valid()) {
    uint64_t one = 1;
    // Only write(2) here: this runs inside signal handlers.
    ssize_t ignored = write(state_->wake.get(), &one, sizeof(one));
    (void)ignored;
  }
}

}  // namespace ipcpoke
