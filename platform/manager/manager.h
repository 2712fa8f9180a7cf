// Manager: the service manager's event loop, serving every manager connection on one thread.
//
// The loop accepts peers on a listening socket, takes each peer's identity at accept (from the
// kernel, SO_PEERCRED, unless a test passes another PeerCredentialsSource), decodes its requests,
// and answers them from the Registry in request order. It serves them with the transport's peer
// engine: each connection is a PeerConnection (its socket, decoder and FrameQueue), the stall
// clocks, the per-uid budget and the epoll set are the engine's, and every time it reads comes
// from a PeerClock. Every socket is non-blocking and every reply waits in a per-connection queue
// that is written as the peer drains it, so no peer, however slow or hostile, can stall the
// others: a peer that breaks the protocol, sends a descriptor, or lets its replies pile up past the
// limits is dropped, and its names go with it.
//
// Who may register and look up each name is the Policy's to say (configure(); without one, the
// built-in rule), and a LOOKUP of a name no one holds that an activation file provides is held,
// like a WAIT, while the Activator starts its service (manager_config.cpp, activator.h).
//
// The loop never prints. It reports what happened through an EventSink that the program decides
// how to show, and as EVENT frames to the peers that asked with MONITOR.
//
// A WAIT for a name that is not registered holds its connection: the manager stops reading it
// (it watches only for a hang-up) until the name is registered, answers, and then goes on with
// whatever the peer had sent after the WAIT. So replies keep the order of requests, and a waiting
// peer costs one map entry and no wake-up.
//
// The definition is one file per concept: registry.h (the names), request_handlers.cpp (the
// requests), manager_config.cpp (policy and activation), manager_events.cpp (reports),
// peer_accounting.cpp (queueing, charges, stalls and dropping), manager_loop.cpp (the loop,
// accepting and reading), and peer_state.h, what the manager keeps for each connection beside
// its PeerConnection.
//
// Ownership: the Manager owns its event loop, every accepted connection and every descriptor
// queued on one. It does not own the listening socket, the stop descriptor or the clock, which
// must outlive it.
// Thread-safety: none; run() and everything it calls belong to one thread. While it serves, a
// helper thread of its own makes socket pairs ahead for lookups (SocketPairPool) and touches
// nothing else.
#ifndef IPCPOKE_MANAGER_MANAGER_H_
#define IPCPOKE_MANAGER_MANAGER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipcpoke/manager_session.h"
#include "ipcpoke/status.h"
#include "manager/activator.h"
#include "manager/call_watches.h"
#include "manager/config_files.h"
#include "manager/heap_release.h"
#include "manager/limits.h"
#include "manager/registry.h"
#include "manager/socket_pair_pool.h"
#include "transport/event_loop.h"
#include "transport/peer_clock.h"
#include "transport/peer_credentials.h"
#include "transport/stall_clocks.h"
#include "transport/uid_budget.h"
#include "wire/event_payload.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {

// What the manager reports. The kinds a monitor sees are the client's ManagerEventType, each
// numbered by the code its EVENT frame carries (docs/protocol.md, wire/event_payload.h): NAME_GONE
// and LOOKUP go to monitors only, never to the EventSink, one per name or request; the others to
// both. The kinds only the daemon's own log sees (LogOnlyEvent) are numbered past every EVENT
// code, so none of them can reach a monitor.
using ManagerEventKind = ManagerEventType;

namespace LogOnlyEvent {
// A peer closed its connection; `names` of its names went.
constexpr ManagerEventKind PEER_CLOSED = ManagerEventKind(0x100);
// A lookup of the peer failed for `reason`; its connection stays.
constexpr ManagerEventKind LOOKUP_FAILED = ManagerEventKind(0x101);
// `name` stays registered though the new policy refuses it (`reason`).
constexpr ManagerEventKind NAME_NOW_REFUSED = ManagerEventKind(0x102);
// A started service (pid) ended after its start; `reason` says how.
constexpr ManagerEventKind SERVICE_EXITED = ManagerEventKind(0x103);
}  // namespace LogOnlyEvent

static_assert(uint32_t(ManagerEventKind::POLICY_RELOADED) == LAST_EVENT_CODE &&
                  uint32_t(LogOnlyEvent::PEER_CLOSED) > LAST_EVENT_CODE &&
                  uint32_t(LogOnlyEvent::LOOKUP_FAILED) > LAST_EVENT_CODE &&
                  uint32_t(LogOnlyEvent::NAME_NOW_REFUSED) > LAST_EVENT_CODE &&
                  uint32_t(LogOnlyEvent::SERVICE_EXITED) > LAST_EVENT_CODE,
              "the kinds a monitor sees are numbered by their EVENT code, and only they");

struct ManagerEvent {
  ManagerEventKind kind = LogOnlyEvent::PEER_CLOSED;
  uid_t uid = 0;
  pid_t pid = 0;
  std::u16string_view name;
  status_t status = OK;
  const char* reason = "";
  size_t names = 0;
};

// Who may use the manager at all. Registration and lookups are judged on their own, by the policy.
enum class PeerAccess {
  EVERY_UID,         // any peer that can reach the socket may look up and list
  OWN_UID_AND_ROOT,  // a private manager: any other uid is closed at accept
};

class Manager {
 public:
  using EventSink = std::function<void(const ManagerEvent&)>;

  // `listenFd` is a listening, non-blocking Unix stream socket that outlives the Manager. A peer
  // whose credentials `credentials` cannot give is closed at accept; an empty source is the
  // kernel's. `clock`, which outlives the Manager, is where every time it keeps is read: the
  // stall clocks, the settle interval, its uptime and the activations' time-outs (a test passes
  // one it moves by hand).
  Manager(int listenFd, const ManagerLimits& limits, EventSink onEvent,
          PeerAccess access = PeerAccess::EVERY_UID,
          PeerCredentialsSource credentials = readKernelCredentials,
          const PeerClock& clock = monotonicPeerClock());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves until `stopFd` becomes readable (the program passes a signalfd), then closes every
  // connection. Answers OK after a stop, or the error that made serving impossible.
  status_t run(int stopFd);

  // Where the policy and activation files come from: `loader` is called now and on every
  // reload. False with `*errors` when this first load fails; the manager then keeps the built-in
  // rules and activates nothing. Call before run().
  using ConfigLoader = std::function<bool(ManagerConfig* config, std::string* errors)>;
  bool configure(ConfigLoader loader, const ActivationSettings& settings, std::string* errors);
  // A descriptor that becomes readable when the files are to be read again (the program passes a
  // signalfd for SIGHUP, which run() drains). Call before run().
  void setReloadFd(int fd) { reloadFd_ = fd; }

 private:
  struct Connection;

  void acceptPending();
  void pauseAccepts(const char* reason);
  void resumeAccepts();
  void readFrom(Connection* connection);
  // Each answers false when it dropped the connection.
  bool handleFrame(Connection* connection, Frame& frame);
  bool handleLookup(Connection* connection, const std::u16string& name, bool isNull);
  // Reports a lookup answered `status` for want of room, and queues that answer.
  bool refuseLookup(Connection* connection, const std::u16string& name, status_t status);
  bool handleList(Connection* connection, const std::u16string& after, bool fromStart);
  bool handleRegister(Connection* connection, const std::u16string& name, bool isNull,
                      uint32_t objectId);
  bool handleListOwners(Connection* connection, const std::u16string& after, bool fromStart);
  bool handleStatus(Connection* connection);
  // A WAIT (`gone` false) or a WAIT_GONE.
  bool handleWait(Connection* connection, const std::u16string& name, bool isNull, bool gone);
  bool handleMonitor(Connection* connection);
  // Policy and activation, in manager_config.cpp.
  bool handleReload(Connection* connection);
  bool handlePolicy(Connection* connection, const std::u16string& name, bool isNull);
  bool handleListActivatable(Connection* connection, const std::u16string& after, bool fromStart);
  // Reads the files again; OK, or BAD_VALUE with `*errors` and the old configuration kept.
  status_t reload(const Connection* asking, std::string* errors);
  PolicyDecision decide(const Connection& connection, std::u16string_view name,
                        PolicyAction action) const;
  bool mayLookUp(const Connection& connection, std::u16string_view name) const;
  // A lookup of a name no one holds: true when it is held for an activation (or answered), with
  // `*alive` false when that dropped the connection; false to answer NAME_NOT_FOUND as ever.
  bool activateFor(Connection* connection, const std::u16string& name, bool* alive);
  // Answers `status` to every lookup held for the names of a failed start.
  void failHeldLookups(const std::vector<std::u16string>& names, status_t status);
  void reportActivation(const ActivationReport& report);
  // WATCH: opens a watch of calls (CallWatches) and answers it.
  bool handleWatch(Connection* connection, const Frame& frame);
  // WATCH_CONTROL from a service process: it takes watch control.
  bool handleWatchNotice(Connection* connection);
  void sendWatchOrders(std::vector<WatchOrder>* orders);
  // Decodes and answers the frames already buffered. False when the connection was dropped or a
  // WAIT now holds it.
  bool processFrames(Connection* connection);
  // Starts or stops the clock of a request half in after the buffered frames were handled.
  void noteBuffered(Connection* connection);
  void releaseWaiters(const std::u16string& name, bool gone);
  // Takes the names of `owner` out of the registry, answering the WAIT_GONE requests for them.
  void releaseGoneWaiters(Connection* owner);
  void resumeReleased();
  // The kernel's name for the peer's process, read once, when it first registers a name.
  void noteCommand(Connection* connection);
  // Sends `event` to every monitor; one that cannot take it is dropped after the others got it.
  void broadcast(const ManagerEvent& event);
  void reportNamesGone(Connection* connection, const char* reason);
  // Queues `bytes` with the descriptor `fd` it carries, charged to the peer's uid; or, when
  // `serviceEnd`, to the service ends queued for clients without reserved room (peer_state.h).
  bool queueFrame(Connection* connection, std::vector<uint8_t> bytes, UniqueFd fd,
                  bool serviceEnd = false);
  bool queueReply(Connection* connection, uint8_t kind, status_t status);
  void flush(Connection* connection);
  // The kernel refused the descriptor of the frame at the front of the queue: that one lookup
  // fails, the connection stays.
  void failDescriptorFrame(Connection* connection, int error);
  // Takes back the charge for descriptors sent to `connection` once the kernel says the peer has
  // read everything sent to it.
  void settleInFlight(Connection* connection);
  // Drops the peers that have sent nothing, or held a partial request, for longer than the
  // limit allows. Answers the milliseconds until the next may be due, or -1 for none.
  int expireStalledPeers();
  // Settles every connection of `uid`, at most once per SETTLE_INTERVAL_MS.
  void settleUid(uid_t uid);
  // Whether a uid without reserved room may take `count` more descriptors, settling it first
  // when it looks full.
  bool mayCharge(uid_t uid, size_t count);
  // Queued bytes of `connection`, charged to its uid when it has no reserved room (the budget
  // charges nothing of root's or the manager's own uid).
  void chargeQueued(Connection* connection, size_t bytes);
  void releaseQueued(Connection* connection, size_t bytes);
  void flushDirty();
  // Gives back what the tables of connections kept of their size once most of them are gone.
  void shrinkContainers();
  void setWatch(Connection* connection);
  void peerClosed(Connection* connection);
  void dropConnection(Connection* connection, ManagerEventKind kind, const char* reason);
  Connection* findConnection(ConnectionId id);
  void emit(const ManagerEvent& event);
  // An event of `kind` about the peer of `connection`, its uid and pid filled in.
  static ManagerEvent eventAbout(ManagerEventKind kind, const Connection& connection);
  // Who the peer of `connection` is, for the policy; its groups are asked of the kernel when a
  // rule needs them.
  static PolicySubject subjectOf(const Connection& connection);
  static pid_t pidOf(const Connection& connection);
  static bool isDead(const Connection& connection);

  int listenFd_;
  const PeerClock* clock_;
  int64_t startMs_;
  ManagerLimits limits_;
  EventSink onEvent_;
  PeerAccess access_;
  PeerCredentialsSource credentials_;
  uid_t ownUid_;
  EventLoop loop_;
  UniqueFd reserveFd_;
  std::unique_ptr<SocketPairPool> pairs_;  // while run() serves
  bool acceptsPaused_ = false;
  bool pauseReported_ = false;
  Registry registry_;
  ConnectionId nextId_;
  size_t liveConnections_ = 0;
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::unordered_map<uid_t, size_t> connectionsPerUid_;
  // Descriptors, and queued reply bytes with their bookkeeping; split from the budget in run().
  UidBudget budget_;
  int64_t lastSettleMs_ = 0;
  // Since accept for the connections yet to send a whole request, since its first byte for a
  // request half in; keyed by connection id, which is never reused.
  StallClocks stalls_;
  HeapRelease heap_;
  std::vector<ConnectionId> dirty_;
  std::vector<ConnectionId> dead_;
  // Connections held by a WAIT, by the name they wait for.
  std::unordered_map<std::u16string, std::vector<ConnectionId>> waiters_;
  std::unordered_map<std::u16string, std::vector<ConnectionId>> goneWaiters_;  // by WAIT_GONE
  // Connections a registration released from their WAIT, to go on with in the main loop.
  std::vector<ConnectionId> released_;
  std::vector<ConnectionId> monitors_;
  ConfigLoader configLoader_;
  std::shared_ptr<const ManagerConfig> config_ = std::make_shared<ManagerConfig>();
  int reloadFd_ = -1;
  std::unique_ptr<Activator> activator_;
  CallWatches watches_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_MANAGER_H_
