// The service side: Service, the base class of a service, and ServiceHost, which registers a
// process's services with the manager and serves their clients.
//
// A ServiceHost holds one connection to the manager for all its services, so a process hosting many
// services uses a constant number of descriptors for them; each client handle adds one connection
// while it lives. The host answers INTERFACE_NAME_QUERY itself with the service's interface name;
// every other code reaches Service::onTransact. A name lives as long as the host's manager
// connection: when the process exits the names vanish, and when the manager restarts the host
// connects again and registers its names anew by itself.
//
// A service learns who calls it from callerIdentity() while it handles a request: the manager
// tells the host which process asked for each client connection, as the kernel saw that process
// connect to the manager, so a client can neither forge nor hide it.
//
// A process started with NOTIFY_SOCKET set (by a service manager of the operating system, or a
// test harness) hears once that it is ready: the first host of the process to serve with every
// name it was given registered sends "READY=1" there, so nobody has to try the names until they
// answer.
//
// With IPCPOKE_TRACE=1 in its environment, a host writes one line per transaction it answers (the
// interface-name query included) to standard error: the time, the service's name, the code, the
// request and reply payload sizes, the status, the caller's uid and pid, and how long it took.
//
// What a caller can make a host hold is charged to the caller's uid. Root and the host's own uid
// are never charged; any other uid may hold at most 384 client connections or a sixteenth of the
// descriptor limit, whichever is more, but never more than three eighths of it, and all of them
// together half of it, so the other half is left to root and the host's own uid at every limit;
// a connection past that is closed at once (its client's transaction fails DEAD_OBJECT). The
// request and reply buffers of one such uid, the requests of its calls not yet answered
// included, may take 64 MiB, and of all of them 256 MiB; a client whose next request would pass
// that is dropped. A connection with 256 calls unanswered (queued for a worker, running or
// deferred) is not read until one is answered. A client that has sent no whole request 30 s
// after its connection arrived, or has held a partial one for 30 s, is dropped too
// (IPCPOKE_PEER_TIMEOUT_MS sets another bound). The host raises its descriptor soft limit to the hard limit when it is
// made. docs/services.md states each bound with what a client sees at it.
//
// A host serves on the thread that calls run(). By default it also runs every call there, one at
// a time, as it reads them. setThreads(N) with N > 1 gives it N worker threads instead: calls
// from different client connections then run at the same time, while the calls of one
// connection run one after another and are answered in the order they came. Free workers go to
// the callers' uids in turn, one call each, and a uid other than root and the host's own holds
// at most N - 1 workers at once, so however many calls one uid keeps running, another uid's
// call still finds a worker. A service may also keep a call and answer it later from any thread
// (deferReply(), see reply_handle.h).
//
// Ownership: the host keeps a strong reference to every added service until it is destroyed;
// destroying it waits for the calls its workers are running.
// Thread-safety: the host's own methods belong to the thread that calls run(); only
// requestStop() may be called from elsewhere, including a signal handler. A service's
// onTransact and onInterfaceQuery run on the loop thread of a host of one thread, and on any of
// its workers (several at once, for different connections) in a host of more, so a service
// hosted with workers must guard its own state.
#ifndef IPCPOKE_SERVICE_H_
#define IPCPOKE_SERVICE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ipcpoke/parcel.h"
#include "ipcpoke/ref_base.h"
#include "ipcpoke/reply_handle.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"

namespace ipcpoke {

// The process on the other end of a client connection, as the kernel reported it when that
// process connected to the manager and looked the name up. The uid and gid are what to base a
// decision on; the pid names the process for logs and may be reused once it has exited. A
// connection handed on to another process keeps naming the process that looked the name up.
struct CallerIdentity {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  pid_t pid = 0;
};

// The caller of the request this thread is handling: valid inside Service::onTransact and
// Service::onInterfaceQuery, on whichever thread runs them (a deferred call's ReplyHandle keeps
// a copy for the code that answers it later). Elsewhere it answers the default CallerIdentity (uid
// and gid -1, pid 0), which names no one, so a check such as `callerIdentity().uid == 0` fails
// outside a call. Never take SO_PEERCRED from a client connection instead: its peer is the manager.
CallerIdentity callerIdentity();

class Service : public RefBase {
 public:
  explicit Service(String16 interfaceName) : interfaceName_(std::move(interfaceName)) {}

  const String16& interfaceName() const { return interfaceName_; }

  // Handles one request. Answer OK with the reply written into `reply`, or a failure status
  // (UNKNOWN_TRANSACTION for a code the service does not know, BAD_INTERFACE for a wrong token,
  // NOT_ENOUGH_DATA for a short request, ...) which reaches the caller with an empty reply.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) = 0;

  // Answers INTERFACE_NAME_QUERY. The default writes interfaceName() as one String16 and answers
  // OK; a service overrides it only to answer otherwise (test fixtures model broken services this
  // way).
  virtual status_t onInterfaceQuery(Parcel* reply);

 protected:
  ~Service() override = default;

 private:
  String16 interfaceName_;
};

class ServiceHost {
 public:
  ServiceHost();
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Registers `service` under `name` with the manager and waits for its answer: OK, ALREADY_EXISTS
  // when a live registration holds the name, PERMISSION_DENIED for a uid the manager does not
  // accept, BAD_VALUE for a name that is empty, too long or holds a control character
  // (U+0000 to U+001F, U+007F, U+0080 to U+009F),
  // LIMIT_REACHED, or NOT_CONNECTED when the manager cannot be reached or drops the connection.
  // A manager that is not there yet (no socket at its path, or a stale one) is waited for as long
  // as it takes, so a service may start before its manager: after a second the host writes
  // "PROGRAM: waiting for the service manager at PATH" once on standard error, and it registers
  // as soon as the manager listens. requestStop() ends the wait with NOT_CONNECTED.
  status_t addService(const String16& name, const sp<Service>& service);

  // Registers `service` under each of `names`, sending every request before waiting for the
  // answers, so many names cost about one round trip instead of one each. Answers OK when every
  // name was registered, otherwise the first failure in list order (the statuses of addService),
  // with `*failed`, when given, set to that name's index. Every name checks locally first, so a
  // malformed one fails the call before anything is sent; names that succeed stay registered.
  status_t addServices(const Vector<String16>& names, const sp<Service>& service,
                       size_t* failed = nullptr);

  // The threads that run calls: 1 (the default) runs them on run()'s thread, more starts that
  // many workers at the first run(). BAD_VALUE for 0 or more than 1,024, ALREADY_EXISTS once
  // the workers have started.
  status_t setThreads(size_t count);

  // Serves clients until requestStop(). Answers OK after a stop, or the error that ended serving.
  status_t run();

  // Makes run() return soon. Async-signal-safe.
  void requestStop();

  // Makes run() end by itself, answering OK, once the host has had no client connection, and so
  // no call in progress, for `seconds` (0, the default, never): an activated service then runs
  // only while it is used. Before it returns the host gives its names up and still serves every
  // client the manager sent it before they went; a lookup that comes after is the manager's to
  // answer with the next instance (an activated service is started again), never a failure of
  // this one. Call before run().
  void setIdleExit(int seconds);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_H_
