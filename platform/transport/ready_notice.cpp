/*
 * Builds a Unix socket address from the environment and sends one datagram to it without
 * connecting, returning at the first step that fails.
 */
#include "transport/ready_notice.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_status.h"
#include "wire/socket_io.h"

namespace ipcpoke {

status_t sendReadyNotice() {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return OK;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  size_t length = std::strlen(target);
  // An exact fit is refused too, which leaves room for a path's terminating zero.
  if (length >= sizeof(address.sun_path)) return BAD_VALUE;
  std::memcpy(address.sun_path, target, length);
  bool abstract = target[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  // In an abstract name every counted byte matters, so "@ab" counts 3 with no terminator, while
  // "/ab" counts 4 with its zero byte.
  socklen_t addressLength =
      socklen_t(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
  UniqueFd fd(moveAboveStandardStreams(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
  if (!fd.valid()) return statusFromErrno(errno);
  static const char READY[] = "READY=1";
  if (sendto(fd.get(), READY, sizeof(READY) - 1, MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address), addressLength) < 0) {
    return statusFromErrno(errno);
  }
  return OK;
}

}  // namespace ipcpoke
