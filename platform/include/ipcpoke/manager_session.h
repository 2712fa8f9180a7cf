// ManagerSession: a connection of its own to the manager, for the requests beyond looking names up:
// the manager's status, a listing with each name's owner, waiting for names, and a stream of the
// manager's events. queryInterfaceNames asks many services for their interface names at once.
//
// Unlike defaultServiceManager(), a session is not cached and reports why it could not reach the
// manager and how each request failed, so a front end can tell its user. Every call that waits
// takes its own time-out in milliseconds; platformTimeoutMs() is the platform's usual one
// (IPCPOKE_TIMEOUT_MS when it holds a positive number, otherwise DEFAULT_TIMEOUT_MS).
//
// After a failed request the session is closed, except for a TIMED_OUT from nextEvent(), which
// only means that nothing happened meanwhile.
//
// Ownership: a session owns its socket. Thread-safety: none; a session belongs to one thread.
#ifndef IPCPOKE_MANAGER_SESSION_H_
#define IPCPOKE_MANAGER_SESSION_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"

namespace ipcpoke {

int platformTimeoutMs();

// Why a connection to the manager's socket did or did not come about.
enum class ManagerReach {
  REACHED,
  BAD_PATH,           // empty, or too long for a socket address
  NO_SUCH_FILE,       // nothing at the path, or a directory on the way is missing
  NOT_A_SOCKET,       // something else is there
  REFUSED,            // a socket nobody listens on, such as one a stopped manager left
  PERMISSION_DENIED,  // the socket or a directory on the way is closed to this user
  NO_ANSWER,          // the manager did not take the connection within the time-out
};

struct ManagerStatus {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t uptimeSeconds = 0;
  uint32_t connections = 0;
  uint32_t names = 0;
  uint32_t monitors = 0;
  uint32_t maxConnections = 0;
  uint32_t maxConnectionsPerUid = 0;
  uint32_t maxQueuedBytes = 0;
  uint32_t maxQueuedFds = 0;
  uint32_t maxNamesPerConnection = 0;
};

// A registered name and the process that holds it, as the manager saw it connect. `command` is
// the kernel's name of the process at its first registration, byte for byte as units 0..255
// (empty when the manager could not read it).
struct ServiceOwner {
  String16 name;
  int32_t pid = 0;
  uint32_t uid = 0;
  String16 command;
};

enum class ManagerEventType : uint32_t {
  REGISTERED = 1,            // `name` registered by uid/pid
  REGISTRATION_REFUSED = 2,  // `name` refused to uid/pid with `status`
  NAME_GONE = 3,             // `name` of uid/pid went; `reason` empty for a closed connection
  LOOKUP = 4,                // uid/pid looked `name` up; `status` OK or NAME_NOT_FOUND
  CONNECTION_REFUSED = 5,    // a peer (uid/pid, 0 when unknown) was refused for `reason`
  PEER_DROPPED = 6,          // the manager closed uid/pid for `reason`; `names` of its names went
  ACCEPTS_PAUSED = 7,        // the manager stopped accepting for a while for `reason`
  LOOKUP_REFUSED = 8,        // a lookup of `name` by uid/pid was answered `status` at a limit
                             // or by the policy (`reason` names the rule)
  ACTIVATION_STARTED = 9,    // a lookup of `name` started its service, pid/uid; `reason` its file
  ACTIVATION_SUCCEEDED = 10, // the started service registered `name`
  ACTIVATION_FAILED = 11,    // the start for `name` failed; waiting lookups got `status`
  POLICY_RELOADED = 12,      // the files were read again (`status` OK) or kept (BAD_VALUE, `reason`)
};

struct ManagerEventRecord {
  ManagerEventType type = ManagerEventType::REGISTERED;
  int64_t seconds = 0;       // the manager's wall clock when it happened
  int32_t microseconds = 0;
  uint32_t uid = 0;
  int32_t pid = 0;
  status_t status = OK;
  uint32_t names = 0;
  bool hasName = false;
  String16 name;
  String16 reason;
};

class CallWatch;

class ManagerSession {
 public:
  ManagerSession();
  ~ManagerSession();
  ManagerSession(const ManagerSession&) = delete;
  ManagerSession& operator=(const ManagerSession&) = delete;

  // Connects to the socket at `path`, closing any connection first.
  ManagerReach connect(const char* path, int timeoutMs);
  bool isConnected() const;
  // The socket, to wait on beside other descriptors; -1 when closed.
  int fd() const;
  void close();

  // OK, or TIMED_OUT, DEAD_OBJECT, PROTOCOL_ERROR, NOT_CONNECTED.
  status_t queryStatus(ManagerStatus* status, int timeoutMs);
  // Every name in the manager's order, with one LIST request per page. The listings below are
  // taken whole or not at all: OK, the manager's error status, the connection's failure, or
  // PROTOCOL_ERROR for a page that makes no sense or a status no reply may carry (a positive one).
  status_t listNames(Vector<String16>* names, int timeoutMs);
  // Every name with its owner, in the manager's order.
  status_t listOwners(std::vector<ServiceOwner>* owners, int timeoutMs);
  // Answers OK once every name is registered (all are asked for at once); BAD_VALUE for a name
  // no registration could hold, PERMISSION_DENIED for one the manager's policy does not let this
  // uid look up. A negative `timeoutMs` waits for ever.
  status_t waitForNames(const Vector<String16>& names, int timeoutMs);
  // The counterpart: answers OK once no name is registered (one WAIT_GONE each, all sent at
  // once), at once for names that are not; BAD_VALUE for a name no registration could hold,
  // PERMISSION_DENIED for one the manager's policy does not let this uid look up. A
  // negative `timeoutMs` waits for ever. The manager answers the moment the last connection
  // holding one of them ends, so nothing is polled.
  status_t waitForNamesGone(const Vector<String16>& names, int timeoutMs);
  // Asks for the manager's events: OK, PERMISSION_DENIED for a uid other than root and the
  // manager's own. Events then come whenever something happens, so the session takes no further
  // request: ask what else is wanted first, or on another session.
  status_t startMonitor(int timeoutMs);
  // The next event after startMonitor(): OK, TIMED_OUT when none came within `timeoutMs` (0 takes
  // only what has arrived), DEAD_OBJECT when the manager closed the connection.
  status_t nextEvent(ManagerEventRecord* event, int timeoutMs);
  // Opens `watch` on the calls of `names` (every service this uid may watch when empty), with up
  // to `snaplen` bytes of each payload (MAX_CALL_SNAPLEN at most; see call_watch.h). Ask before
  // startMonitor(). OK; PERMISSION_DENIED for a named service this uid may not watch;
  // LIMIT_REACHED when the manager has as many watches as it takes; BAD_VALUE for a name no
  // registration could hold or a snap length over the bound; otherwise how the request failed.
  status_t watchCalls(const Vector<String16>& names, uint32_t snaplen, int timeoutMs,
                      CallWatch* watch);

  // Has the manager read its policy and activation files again: OK, BAD_VALUE with `errors`
  // holding one "FILE:LINE: message" line per error (the manager keeps its previous files), or
  // PERMISSION_DENIED for a uid other than root and the manager's own.
  status_t reload(String16* errors, int timeoutMs);
  // The manager's effective policy as text, or with `name` how it decides that name.
  status_t queryPolicy(const String16* name, String16* text, int timeoutMs);
  // The names an activation file provides that this uid may look up, registered or not.
  status_t listActivatable(Vector<String16>* names, int timeoutMs);

 private:
  status_t waitEach(const Vector<String16>& names, int timeoutMs, bool gone);

  struct State;
  std::unique_ptr<State> state_;
};

// Waits until no name is registered with the manager at `path`: OK, TIMED_OUT, BAD_VALUE for a
// name no registration could hold, or PERMISSION_DENIED for one the policy hides from this uid
// (whether it is there is not this uid's to know). When no manager answers at the path, nothing
// is registered and it answers OK at once; when the manager goes away meanwhile, it asks the one
// that answers next (a manager restarted before the names' hosts have registered again holds
// none of them). A negative `timeoutMs` waits for ever; 0 looks once whether no name is there
// now (a listing, and for the names not in it a WAIT_GONE, each within platformTimeoutMs()). A
// manager that closes the connection unanswered is tried again as waitForServices() does.
status_t waitForServicesGone(const char* path, const Vector<String16>& names, int timeoutMs);

// Waits until every name is registered with the manager at `path`, and for the manager itself when
// none answers there yet (or when it restarts meanwhile): OK, TIMED_OUT, BAD_VALUE for a name
// no registration could hold, or PERMISSION_DENIED for one the policy hides from this uid. A
// negative `timeoutMs` waits for ever; 0 looks once whether every name is there now (a listing,
// within platformTimeoutMs()). Nothing is polled: the manager answers when a name appears, and
// the socket's directory is watched for a new manager. A manager that closes the connection
// unanswered (one private to another uid does) is tried again at pauses that grow to a fifth of a
// second, and at once when the directory changes.
status_t waitForServices(const char* path, const Vector<String16>& names, int timeoutMs);

// Asks each named service for its interface name, all of them concurrently, within one time-out
// for the whole set. `interfaces` and `answered` get one entry per name, in order; a service that
// is not registered, fails or does not answer in time is left unanswered with an empty name.
// `processes` may give, for each name, the pid a listing said owns it (0 or missing for
// unknown): the names of one process are then asked of it over one connection. The pids only
// group the work; every answer still comes from the host holding the name, as its own lookup
// would reach it.
void queryInterfaceNames(const char* path, const Vector<String16>& names,
                         const std::vector<int32_t>& processes, int timeoutMs,
                         Vector<String16>* interfaces, std::vector<bool>* answered);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_SESSION_H_
