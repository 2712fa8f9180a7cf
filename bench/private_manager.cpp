/*
 * Starts a manager on its own socket and, once that succeeds, puts the socket's path in the
 * environment. The shared form does so under a lock and keeps both the process object and the
 * error text for later callers.
 */
#include "private_manager.h"

#include <cstdlib>
#include <mutex>

#include "ipcpoke/service_manager.h"

namespace ipcpoke::bench {

bool startPrivateManager(support::ManagerProcess* manager, std::string* error) {
  if (!manager->start({"--socket", manager->socketPath()})) {
    *error = std::string(support::managerBinary()) + " did not start on " +
             manager->socketPath() + ": " + manager->log();
    return false;
  }
  ::setenv(MANAGER_SOCKET_ENV, manager->socketPath().c_str(), 1);
  return true;
}

support::ManagerProcess* sharedManager(std::string* error) {
  static std::mutex startLock;
  static support::ManagerProcess manager;
  static bool attempted = false;
  static std::string startError;
  std::lock_guard<std::mutex> hold(startLock);
  // One attempt per process: after a failure, later calls get the stored error.
  if (!attempted) {
    attempted = true;
    // startError doubles as the failure flag below, so a failure must leave it non-empty.
    if (!startPrivateManager(&manager, &startError) && startError.empty()) {
      startError = "manager failed to start";
    }
  }
  if (!startError.empty()) {
    *error = startError;
    return nullptr;
  }
  return &manager;
}

}  // namespace ipcpoke::bench
