#include "transport/peer_credentials.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/errno_status.h"

namespace ipcpoke {

status_t readKernelCredentials(int fd, PeerCredentials* out) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return statusFromErrno(errno);
  }
  // A shorter answer would leave fields unset; no Unix stream socket gives one.
  if (length != sizeof(credentials)) return BAD_VALUE;
  out->uid = credentials.uid;
  out->gid = credentials.gid;
  out->pid = credentials.pid;
  return OK;
}

}  // namespace ipcpoke
