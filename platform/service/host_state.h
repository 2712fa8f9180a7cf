// ServiceHost::State, shared by the two halves of a host: the manager link (connection,
// registration in batches, reconnecting to a restarted manager) in manager_link.cpp, and the
// serving of client connections in client_serving.cpp; service_host.cpp holds the event loop
// that drives both.
//
// One epoll set watches the manager connection, an eventfd that requestStop() writes, and every
// client connection. The manager connection keeps an output queue and, in order, one entry per
// REGISTER still waiting for its reply, so registrations can be pipelined when the host
// reconnects to a restarted manager while CONNECT frames keep arriving in between.
//
// A client connection is read only while it has no reply waiting to go out and fewer than
// MAX_CALLS_PER_CONNECTION calls unanswered: a client that sends requests without reading replies
// stalls itself, and the host's memory for it stays bounded (and charged to its uid). Every call
// taken is a PendingCall in the connection's `calls`, in arrival order; answers leave in that
// order, whichever thread gives them and whenever (see pending_call.h). A host of one thread runs
// each call on the loop thread as it is read; a host of more hands them to its CallPool, whose
// answers come back through the AnswerQueue.
//
// A connection the host ends is taken out of the epoll set and shut down before it is closed.
// close() alone ends neither while another copy of the descriptor lives: the manager's own copy of
// a client connection in the moment after it sent it, or a child this process forked. The epoll
// entry would outlive the descriptor, and the kernel defers the release of a socket whose last
// reference such an entry's poll drops until this thread next returns from epoll_wait, which can
// be never while the host is idle: the client would wait out its time-out instead of hearing at
// once that the service dropped it.
#ifndef IPCPOKE_SERVICE_HOST_STATE_H_
#define IPCPOKE_SERVICE_HOST_STATE_H_

#include <sys/epoll.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "service/call_pool.h"
#include "service/call_reporter.h"
#include "service/call_trace.h"
#include "service/pending_call.h"
#include "transport/manager_connection.h"
#include "transport/output_queue.h"
#include "transport/uid_charges.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace host {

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
// Calls one connection may have taken and not yet answered (queued for a worker, running, or
// deferred): as many as a pipelining client keeps unanswered.
constexpr size_t MAX_CALLS_PER_CONNECTION = 256;
// The most worker threads a host takes.
constexpr size_t MAX_THREADS = 1024;

// Client connections of uids without reserved room (not root, not this process's uid) are
// bounded as the manager bounds its peers' descriptors (descriptorsPerUid and sharedDescriptors
// of the descriptor limit, transport/uid_charges.h): all such uids together at most half of it at
// every limit, so root and this uid are served whatever the others hold.
// Request and reply memory of one such uid (partial requests, queued replies), and of all of them.
constexpr size_t BYTES_PER_UID = 64 << 20;
constexpr size_t SHARED_BYTES = 256 << 20;

constexpr int64_t NOT_IN_BATCH = -1;

// A client that has sent no whole request this long after its connection arrived, or has held a
// partial one this long, is dropped: longer than the manager's 10 s, since a client may look a
// name up well before it calls. IPCPOKE_PEER_TIMEOUT_MS sets another.
constexpr int64_t DEFAULT_PEER_TIMEOUT_MS = 30000;


constexpr uint64_t TAG_WAKE = UINT64_MAX;
constexpr uint64_t TAG_MANAGER = UINT64_MAX - 1;
constexpr uint64_t TAG_ANSWERS = UINT64_MAX - 2;

struct ClientConnection {
  ClientConnection(UniqueFd socketFd, uint32_t serviceId, const CallerIdentity& identity)
      : fd(std::move(socketFd)), service(serviceId), caller(identity) {}

  UniqueFd fd;
  uint32_t service;
  CallerIdentity caller;       // from the CONNECT that brought the connection
  uint64_t managerLink = 0;    // the manager connection that CONNECT came on
  uint64_t serial = 0;         // tells it from a later client on the same descriptor
  bool spoke = false;          // a whole request has arrived
  int64_t partialSinceMs = 0;  // when the request now half in began to arrive; 0 for none
  bool charged = false;        // its uid has no reserved room
  size_t chargedBytes = 0;     // what its uid is charged for the buffers below
  FrameDecoder decoder{FrameRole::SERVICE};
  OutputQueue output;
  uint32_t watched = EPOLLIN;
  std::deque<std::shared_ptr<PendingCall>> calls;  // taken and not yet sent, in arrival order
  size_t callBytes = 0;                            // the request bytes those calls hold
  std::shared_ptr<CallPool::Strand> strand;        // its calls' place in the pool, once it has one
};

struct Registration {
  String16 name;
  uint32_t id;
};

}  // namespace host

struct ServiceHost::State {
  State();
  // Joins the workers (waiting for the calls they run) before anything they use goes.
  ~State();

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

  // Stops watching a connection this host ends and, unless its peer has closed its own end
  // already, shuts it down; the caller then closes it.
  void endWatched(int fd, bool peerClosed = false);
  // Sends the readiness notice once every name is registered, if no host of this process has.
  void noticeReadyOnce();
  void addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd);
  // `peerClosed`: the client hung up both ways, so the shutdown is left out (see endWatched).
  void dropClient(host::ClientConnection* client, bool peerClosed = false);
  void serviceClient(host::ClientConnection* client, uint32_t events);
  // False when the client broke the protocol.
  bool serveRequests(host::ClientConnection* client);
  void answer(host::ClientConnection* client, Frame& request);
  // Moves the answers ready at the front of `client`'s calls to its output, in order.
  void sendAnswered(host::ClientConnection* client);
  // Serves what `client` has buffered, sends what is answered and watches for what it needs next.
  void finishService(host::ClientConnection* client);
  // Takes the answers given on other threads to their connections.
  void takeAnswers();
  // The object id of `name` when this host holds it on the manager connection `link`, else -1.
  int64_t heldService(uint64_t link, const String16& name) const;
  // Runs one query or transaction for the service `id` as `client`'s caller, queues the answer
  // as a frame of `replyKind` and writes its call trace.
  void callService(host::ClientConnection* client, uint32_t id, uint8_t replyKind,
                   Frame& request);

  UniqueFd epoll;
  UniqueFd wake;
  size_t threads = 1;
  std::shared_ptr<host::AnswerQueue> answers = std::make_shared<host::AnswerQueue>();
  std::unique_ptr<host::CallPool> pool;  // made by the first run() of a host of several threads
  status_t setupError = OK;
  std::atomic<bool> stopRequested{false};

  std::vector<sp<Service>> services;   // indexed by object id
  std::vector<String16> serviceNames;  // indexed by object id, for the call trace
  bool tracing = callTraceEnabled();
  CallReporter watches;  // the watches of calls the manager opened on this host
  bool statusAwaited = false;  // the STATUS sent first on the manager connection is unanswered
  std::vector<host::Registration> registrations;

  ManagerConnection manager;
  // Numbers each manager connection this host makes, so a client connection knows whether the
  // names held now are held on the connection its CONNECT came on.
  uint64_t managerLink = 0;
  // The names the manager confirmed registering on the current manager connection, with their
  // object ids: what an INTERFACE_QUERY may be answered for.
  std::unordered_map<std::u16string, uint32_t> held;
  OutputQueue managerOutput;
  uint32_t managerWatched = 0;
  // One entry per REGISTER sent and not yet answered, in sending order: its batch slot and the
  // object id it registers.
  struct Awaited {
    int64_t slot;
    uint32_t id;
  };
  std::deque<Awaited> awaiting;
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

  std::vector<std::unique_ptr<host::ClientConnection>> clients;  // indexed by descriptor
  size_t liveClients = 0;
  // The idle exit (ServiceHost::setIdleExit): 0 for none; since when no client is connected;
  // whether the names are being given up.
  int64_t idleExitMs = 0;
  int64_t idleSinceMs = 0;
  bool retiring = false;
  // Gives the names up: the manager reads the end of this host's requests, drops its names and
  // closes the connection once every CONNECT it queued before is sent, so none is lost.
  void retire();
  uid_t ownUid = geteuid();
  UidCharges clientCharges;  // connections of uids without reserved room
  UidCharges byteCharges;    // and their buffered bytes
  // Whether the buffers of `client` still fit its uid's bounds, after charging their growth.
  bool chargeBuffers(host::ClientConnection* client);
  // Drops the clients that have sent nothing, or held a partial request, for longer than
  // peerTimeoutMs. Answers the milliseconds until the next may be due, or -1 for none.
  int expireStalledClients();

  struct Clock {
    int fd;
    uint64_t serial;
    int64_t sinceMs;
  };
  int64_t peerTimeoutMs = host::DEFAULT_PEER_TIMEOUT_MS;
  uint64_t nextSerial = 1;
  std::deque<Clock> silentClients;   // in the order they connected
  std::deque<Clock> partialClients;  // in the order their partial requests began
};

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_HOST_STATE_H_
