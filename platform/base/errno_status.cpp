#include "base/errno_status.h"

#include <cerrno>

namespace ipcpoke {

status_t statusFromErrno(int error) {
  switch (error) {
    case 0:
      // A failure whose call left no errno: say something true rather than OK.
      return FAILED_TRANSACTION;
    case EMFILE:
    case ENFILE:
    case EUSERS:
      return LIMIT_REACHED;
    case ENOMEM:
    case ENOBUFS:
    case ENOSPC:
      return NO_MEMORY;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
      return DEAD_OBJECT;
    case ENOTCONN:
    case ECONNREFUSED:
      return NOT_CONNECTED;
    case EPERM:
    case EACCES:
      return PERMISSION_DENIED;
    case ETIMEDOUT:
      return TIMED_OUT;
    case EMSGSIZE:
      return TOO_LARGE;
    case EINVAL:
    case EBADF:
      return BAD_VALUE;
    default:
      return FAILED_TRANSACTION;
  }
}

}  // namespace ipcpoke
