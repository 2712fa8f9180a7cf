// ServiceManager: the client's view of the platform's service manager.
//
// defaultServiceManager() connects to the manager daemon on first use and answers the same object
// afterwards; it answers null, and tries again on the next call, when no manager answers. The
// manager's socket is IPCPOKE_MANAGER_SOCKET from the environment when set and not empty,
// otherwise DEFAULT_MANAGER_SOCKET.
//
// Requests are synchronous and bounded by DEFAULT_TIMEOUT_MS, or by IPCPOKE_TIMEOUT_MS from the
// environment when that holds a positive number of milliseconds; the same bound applies to each
// transaction on a handle (read when the handle is made). A failed request looks like an
// empty answer to these two calls (a null handle, no names); the manager connection is then
// dropped and the next request reconnects.
//
// Thread-safety: one request at a time; the object is meant for one thread.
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

// Most UTF-16 units in a service name.
constexpr size_t MAX_NAME_UNITS = 1024;

// The socket path the platform uses: the environment's choice or the default.
const char* managerSocketPath();

class ServiceManager : public RefBase {
 public:
  // Looks the name up now (it does not wait for a registration). Answers a handle with its own
  // connection to the service, or null when the name is not registered or the manager failed.
  virtual sp<IBinder> findService(const String16& name) = 0;
  // Every registered name, sorted by UTF-16 code units.
  virtual Vector<String16> serviceNames() = 0;

 protected:
  ~ServiceManager() override = default;
};

sp<ServiceManager> defaultServiceManager();

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_MANAGER_H_
