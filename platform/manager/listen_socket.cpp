#include "manager/listen_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ipcpoke {

namespace {

// Large enough that a burst of connecting peers is not refused by the kernel; it caps the value.
constexpr int LISTEN_BACKLOG = 4096;
// A lock file can be swapped between open and flock by a manager that is shutting down; a few
// tries always settle it.
constexpr int LOCK_ATTEMPTS = 5;

status_t systemFailure(std::string* error, const std::string& what, int savedErrno) {
  *error = what + ": " + std::strerror(savedErrno);
  return savedErrno > 0 ? -savedErrno : BAD_VALUE;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

status_t ensureParentDirectory(const std::string& path, std::string* error) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return OK;
  std::string parent = path.substr(0, slash);
  struct stat info;
  if (stat(parent.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return OK;
    *error = parent + " is not a directory";
    return BAD_VALUE;
  }
  if (errno != ENOENT) return systemFailure(error, "cannot reach " + parent, errno);
  if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    return systemFailure(error, "cannot create directory " + parent, errno);
  }
  // The umask may have narrowed the mode, and peers of every uid must reach the socket inside.
  UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return systemFailure(error, "cannot open directory " + parent, errno);
  if (fchmod(dir.get(), 0755) != 0) return systemFailure(error, "cannot chmod " + parent, errno);
  return OK;
}

status_t takeLock(const std::string& path, const std::string& lockPath, UniqueFd* lock,
                  std::string* error) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    UniqueFd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == ELOOP) {
        *error = lockPath + " is a symlink; refusing to follow it";
        return BAD_VALUE;
      }
      return systemFailure(error, "cannot open lock file " + lockPath, errno);
    }
    struct stat held;
    if (fstat(fd.get(), &held) != 0) return systemFailure(error, "cannot stat " + lockPath, errno);
    if (!S_ISREG(held.st_mode)) {
      *error = lockPath + " is not a regular file; refusing to use it";
      return BAD_VALUE;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        *error = "another manager is already running on " + path;
        return ALREADY_EXISTS;
      }
      return systemFailure(error, "cannot lock " + lockPath, errno);
    }
    struct stat current;
    if (lstat(lockPath.c_str(), &current) == 0 && current.st_dev == held.st_dev &&
        current.st_ino == held.st_ino) {
      *lock = std::move(fd);
      return OK;
    }
  }
  *error = "the lock file " + lockPath + " keeps changing";
  return ALREADY_EXISTS;
}

// Decides what to do with whatever already sits at the socket path.
status_t clearSocketPath(const std::string& path, const sockaddr_un& address, std::string* error) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return OK;
    return systemFailure(error, "cannot stat " + path, errno);
  }
  if (S_ISLNK(info.st_mode)) {
    *error = path + " is a symlink; refusing to follow it";
    return BAD_VALUE;
  }
  if (!S_ISSOCK(info.st_mode)) {
    *error = path + " exists and is not a socket; refusing to replace it";
    return BAD_VALUE;
  }
  UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return systemFailure(error, "cannot create a socket", errno);
  if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    *error = "another manager is already running on " + path;
    return ALREADY_EXISTS;
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return systemFailure(error, "cannot probe " + path, errno);
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return systemFailure(error, "cannot remove the stale socket " + path, errno);
  }
  return OK;
}

}  // namespace

void ListenSocket::close() {
  fd_.reset();
  if (bound_) {
    struct stat info;
    if (lstat(path_.c_str(), &info) == 0 && info.st_dev == dev_ && info.st_ino == ino_) {
      unlink(path_.c_str());
    }
    bound_ = false;
  }
  if (lock_.valid()) {
    // Removed while still held, so no manager starting now can lock the file being removed.
    struct stat held, current;
    if (fstat(lock_.get(), &held) == 0 && lstat(lockPath_.c_str(), &current) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      unlink(lockPath_.c_str());
    }
    lock_.reset();
  }
}

status_t bindListenSocket(const std::string& path, ListenSocket* out, std::string* error) {
  out->close();
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    *error = path.empty()
                 ? std::string("the socket path is empty")
                 : "socket path too long (" + std::to_string(path.size()) + " bytes, at most " +
                       std::to_string(sizeof(address.sun_path) - 1) + "): " + path;
    return BAD_VALUE;
  }
  status_t status = ensureParentDirectory(path, error);
  if (status != OK) return status;
  std::string lockPath = path + ".lock";
  status = takeLock(path, lockPath, &out->lock_, error);
  if (status != OK) return status;
  // From here on the lock is held, so the lock file is ours and close() may remove it.
  out->lockPath_ = lockPath;
  status = clearSocketPath(path, address, error);
  if (status != OK) {
    out->close();
    return status;
  }

  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    status = systemFailure(error, "cannot create a socket", errno);
    out->close();
    return status;
  }
  // Any local user may look up and list, so the socket file is rw for all; registration is
  // judged by the peer's uid instead. Setting the mask around bind leaves no moment in which
  // the file exists with another mode.
  mode_t oldMask = umask(0111);
  int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bindErrno = errno;
  umask(oldMask);
  if (bound != 0) {
    status = systemFailure(error, "cannot bind " + path, bindErrno);
    out->close();
    return status;
  }
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    out->path_ = path;
    out->bound_ = true;
    out->dev_ = info.st_dev;
    out->ino_ = info.st_ino;
  }
  if (!out->bound_ || listen(fd.get(), LISTEN_BACKLOG) != 0) {
    status = systemFailure(error, "cannot listen on " + path, errno);
    out->close();
    return status;
  }
  out->fd_ = std::move(fd);
  return OK;
}

status_t adoptListenSocket(int fd, ListenSocket* out, std::string* error) {
  out->close();
  struct stat info;
  int type = 0, listening = 0;
  socklen_t length = sizeof(type);
  if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    *error = "descriptor " + std::to_string(fd) + " is not a stream socket";
    return BAD_VALUE;
  }
  length = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
    *error = "descriptor " + std::to_string(fd) + " is not a listening socket";
    return BAD_VALUE;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || setNonBlocking(fd, true) != OK) {
    return systemFailure(error, "cannot set up descriptor " + std::to_string(fd), errno);
  }
  out->fd_ = UniqueFd(fd);
  return OK;
}

}  // namespace ipcpoke
