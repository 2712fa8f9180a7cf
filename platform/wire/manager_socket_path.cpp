// Where the manager's socket is, for the manager itself, its clients and service hosts alike: in
// the transport, below all three, so that they cannot disagree.
#include <cstdlib>

#include "ipcpoke/service_manager.h"

namespace ipcpoke {

const char* managerSocketPath() {
  const char* path = std::getenv(MANAGER_SOCKET_ENV);
  return (path != nullptr && *path != '\0') ? path : DEFAULT_MANAGER_SOCKET;
}

}  // namespace ipcpoke
