#include "manager/socket_activation.h"

#include <unistd.h>

#include <cstdlib>

#include "ipcpoke/decimal.h"

namespace ipcpoke {

bool socketHandedOver() {
  uint64_t pid = 0, count = 0;
  bool handed = parseDecimal(std::getenv("LISTEN_PID"), &pid) && pid == uint64_t(getpid()) &&
                parseDecimal(std::getenv("LISTEN_FDS"), &count) && count >= 1;
  // Not for children: the variables describe this process only.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return handed;
}

}  // namespace ipcpoke
