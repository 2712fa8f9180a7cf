// ServiceManager: the client's view of the platform's service manager.
//
// defaultServiceManager() connects to the manager daemon on first use and answers the same object
// afterwards; it answers null, and tries again on the next call, when no manager answers. The
// manager's socket is IPCPOKE_MANAGER_SOCKET from the environment when set and not empty,
// otherwise DEFAULT_MANAGER_SOCKET.
//
// Requests are synchronous and bounded by DEFAULT_TIMEOUT_MS, or by IPCPOKE_TIMEOUT_MS from the
// environment when that holds a positive number of milliseconds; the same bound applies to each
// transaction on a handle (read when the handle is made). Each call can say why it gave no answer
// (see RequestStatus); after a failure of the manager itself the connection is dropped and the
// next request reconnects.
//
// Thread-safety: defaultServiceManager() and every request may be called from any thread; the
// requests share one connection and take turns on it (a lock), so threads that look names up
// at a high rate may prefer a ManagerSession each. The handles they get are independent.
#ifndef IPCPOKE_SERVICE_MANAGER_H_
#define IPCPOKE_SERVICE_MANAGER_H_

#include "ipcpoke/ibinder.h"
#include "ipcpoke/ref_base.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"

namespace ipcpoke {

constexpr const char* DEFAULT_MANAGER_SOCKET = "/run/ipcpoke/manager.sock";
constexpr const char* MANAGER_SOCKET_ENV = "IPCPOKE_MANAGER_SOCKET";
constexpr const char* TIMEOUT_ENV = "IPCPOKE_TIMEOUT_MS";
// How long the manager and a service host keep a peer that has sent no whole request since it
// connected, or has held a partial one: 10,000 ms at the manager and 30,000 ms at a service
// unless set to a positive number.
constexpr const char* PEER_TIMEOUT_ENV = "IPCPOKE_PEER_TIMEOUT_MS";

// Most UTF-16 units in a service name.
constexpr size_t MAX_NAME_UNITS = 1024;

// The socket path the platform uses: the environment's choice or the default.
const char* managerSocketPath();

// How one request to the manager ended.
struct RequestStatus {
  // OK when the manager answered what was asked; NAME_NOT_FOUND when the name looked up is not
  // registered; otherwise why there is no answer.
  status_t status = OK;
  // True when the manager itself failed: the connection was lost or could not be made
  // (DEAD_OBJECT, NOT_CONNECTED), no answer came within the time-out (TIMED_OUT), an answer was
  // malformed (PROTOCOL_ERROR), or the listing was answered with an error. False when the
  // manager answered well and only this one request failed: a lookup answered with an error
  // status, or a handle this process could not take in (LIMIT_REACHED, out of descriptors).
  bool managerFailed = false;
};

class ServiceManager : public RefBase {
 public:
  // Looks the name up now (it does not wait for a registration). Answers a handle with its own
  // connection to the service, or null, with `outcome` (when given) saying why: NAME_NOT_FOUND
  // for a name that is not registered, anything else for a failure. TIMED_OUT, at once, when a
  // transaction of this process to the process hosting the name has timed out and that process
  // has not answered since (it is given a brief chance at most once a second), so a hung host
  // costs one time-out, not one per name.
  virtual sp<IBinder> findService(const String16& name, RequestStatus* outcome) = 0;
  sp<IBinder> findService(const String16& name) { return findService(name, nullptr); }
  // Every registered name, sorted by UTF-16 code units. On a failure the vector is empty and
  // `outcome` (when given) has managerFailed set.
  virtual Vector<String16> serviceNames(RequestStatus* outcome) = 0;
  Vector<String16> serviceNames() { return serviceNames(nullptr); }

 protected:
  ~ServiceManager() override = default;
};

sp<ServiceManager> defaultServiceManager();

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_MANAGER_H_
