/*
 * Closes and renumbers raw descriptors and switches their blocking mode, keeping errno for the
 * caller or turning it into a status.
 */
#include "wire/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_status.h"

namespace ipcpoke {

int moveAboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close may overwrite errno, which the caller needs from fcntl when `moved` is -1.
  int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return moved;
}

void UniqueFd::reset(int fd) {
  // Resetting to the number already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

status_t setNonBlocking(int fd, bool nonBlocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return statusFromErrno(errno);
  int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) {
    return statusFromErrno(errno);
  }
  return OK;
}

}  // namespace ipcpoke
