/*
 * Decides from the environment whether a listening socket was handed to this process, then clears
 * the variables whatever the answer.
 */
#include "manager/socket_activation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ipcpoke {

bool parseDecimal(const char* text, long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  // strtol reports overflow through errno but does not reset it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  *value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0';
}

bool socketHandedOver() {
  long pid = 0, count = 0;
  bool handed = parseDecimal(std::getenv("LISTEN_PID"), &pid) && pid == long(getpid()) &&
                parseDecimal(std::getenv("LISTEN_FDS"), &count) && count >= 1;
  // Not for children: the variables describe this process only.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  return handed;
}

}  // namespace ipcpoke
