// HostState: a service host, its manager link (service/manager_link.h: connection, registration
// in batches, reconnecting to a restarted manager) and its client connections
// (service/client_table.h), with the dispatch of calls between them. ServiceHost is this state
// made with defaultHostLimits() and the monotonic clock; a test makes one with limits and a clock
// of its own. The host's link to the manager is in manager_link.cpp, the serving of client
// connections in client_serving.cpp, and the event loop that drives both in service_host.cpp.
//
// One event loop watches the manager connection, an eventfd that requestStop() writes, the
// AnswerQueue's eventfd and every client connection.
//
// A client connection is read only while it has no reply waiting to go out and fewer than
// MAX_CALLS_PER_CONNECTION calls unanswered: a client that sends requests without reading replies
// stalls itself, and the host's memory for it stays bounded (and charged to its uid). Every call
// taken is a PendingCall in the connection's `calls`, in arrival order; answers leave in that
// order, whichever thread gives them and whenever (see pending_call.h). A host of one thread runs
// each call on the loop thread as it is read; a host of more hands them to its CallPool, whose
// answers come back through the AnswerQueue. A client that shuts down its sending side is served
// to the end of what it sent, and closed after its last answer.
//
// Ownership: owns its services, its connections and its workers.
// Thread-safety: requestStop() from any thread, a signal handler included; everything else on
// the thread that registers and runs the host.
#ifndef IPCPOKE_SERVICE_HOST_STATE_H_
#define IPCPOKE_SERVICE_HOST_STATE_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "service/call_pool.h"
#include "service/call_reporter.h"
#include "service/call_trace.h"
#include "service/client_table.h"
#include "service/host_limits.h"
#include "service/manager_link.h"
#include "service/pending_call.h"
#include "transport/event_loop.h"
#include "transport/peer_clock.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace host {

constexpr int MAX_EVENTS = 64;
// The most worker threads a host takes.
constexpr size_t MAX_THREADS = 1024;

constexpr uint64_t TAG_WAKE = UINT64_MAX;
constexpr uint64_t TAG_MANAGER = UINT64_MAX - 1;
constexpr uint64_t TAG_ANSWERS = UINT64_MAX - 2;

struct HostState {
  // `clock` times the clients' stall clocks and outlives the host.
  HostState(const HostLimits& limits, const PeerClock& clock);
  // Joins the workers (waiting for the calls they run) before anything they use goes.
  ~HostState();
  HostState(const HostState&) = delete;
  HostState& operator=(const HostState&) = delete;

  // What ServiceHost's members of the same names do.
  status_t setThreads(size_t count);
  status_t registerBatch(const Vector<String16>& names, const sp<Service>& service, size_t* failed);
  status_t run();
  void requestStop();
  void setIdleExit(int seconds) { idleExitMs = seconds > 0 ? int64_t(seconds) * 1000 : 0; }
  // The time the host's timers run on (the stall clocks, the idle exit, reconnecting): the
  // clock it was made with.
  int64_t nowMs() const { return clients.peerClock.nowMs(); }

  // The manager link (manager_link.cpp).
  bool connectManager(int timeoutMs, int* error = nullptr);
  // Connects, waiting as long as it takes for a manager that is not there yet (no socket, or a
  // stale one) and saying so once on standard error after a second. NOT_CONNECTED for any other
  // failure, or when requestStop() ends the wait.
  status_t awaitManager(int timeoutMs);
  void dropManager();
  void flushManager();
  void readManager();
  // Handles every whole frame read so far; false when the manager broke the protocol.
  bool takeManagerFrames();
  void watchManager();
  // Sends the readiness notice once every name is registered, if no host of this process has.
  void noticeReadyOnce();
  // Gives the names up: the manager reads the end of this host's requests, drops its names and
  // closes the connection once every CONNECT it queued before is sent, so none is lost.
  void retire();

  // The client connections (client_serving.cpp).
  void addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd);
  // `peerClosed`: the client hung up both ways, so the shutdown is left out (see client_table.h).
  void dropClient(ClientConnection* client, bool peerClosed = false);
  void serviceClient(ClientConnection* client, uint32_t events);
  // False when the client broke the protocol.
  bool serveRequests(ClientConnection* client);
  void answer(ClientConnection* client, Frame& request);
  // Charges the reply of `call` to `client` once it is ready: a reply that waits behind an
  // answer not given yet holds memory as queued output does.
  void chargeReadyReply(host::ClientConnection* client, PendingCall* call);
  // Moves the answers ready at the front of `client`'s calls to its output, in order.
  void sendAnswered(ClientConnection* client);
  // Serves what `client` has buffered, sends what is answered and watches for what it needs next.
  void finishService(ClientConnection* client);
  // Takes the answers given on other threads to their connections.
  void takeAnswers();
  // Drops the clients that have sent nothing, or held a partial request, for longer than the
  // peer time-out. Answers the milliseconds until the next may be due, or -1 for none.
  int expireStalledClients();
  // The object id of `name` when this host holds it on the manager connection `linkNumber`, else -1.
  int64_t heldService(uint64_t linkNumber, const String16& name) const;
  // Runs one query or transaction for the service `id` as `client`'s caller, queues the answer
  // as a frame of `replyKind` and writes its call trace.
  void callService(ClientConnection* client, uint32_t id, uint8_t replyKind, Frame& request);

  EventLoop loop;
  UniqueFd wake;
  size_t threads = 1;
  std::shared_ptr<AnswerQueue> answers = std::make_shared<AnswerQueue>();
  std::unique_ptr<CallPool> pool;  // made by the first run() of a host of several threads
  status_t setupError = OK;
  std::atomic<bool> stopRequested{false};

  std::vector<sp<Service>> services;   // indexed by object id
  std::vector<String16> serviceNames;  // indexed by object id, for the call trace
  bool tracing = callTraceEnabled();
  CallReporter watches;  // the watches of calls the manager opened on this host

  ManagerLink link;
  ClientTable clients;

  // The idle exit (setIdleExit): 0 for none; since when no client is connected; whether the
  // names are being given up.
  int64_t idleExitMs = 0;
  int64_t idleSinceMs = 0;
  bool retiring = false;
};

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_HOST_STATE_H_
