#include "manager/listen_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "manager/file_trust.h"

namespace ipcpoke {

namespace {

// Large enough that a burst of connecting peers is not refused by the kernel; it caps the value.
constexpr int LISTEN_BACKLOG = 4096;
// A lock file can be swapped between open and flock by a manager that is shutting down; a few
// tries always settle it.
constexpr int LOCK_ATTEMPTS = 5;
// Peers of every uid must reach the socket inside a directory the manager creates.
constexpr mode_t DIRECTORY_MODE = 0755;

status_t systemFailure(std::string* error, const std::string& what, int savedErrno) {
  *error = what + ": " + std::strerror(savedErrno);
  return savedErrno > 0 ? -savedErrno : BAD_VALUE;
}

status_t refuse(std::string* error, const std::string& text) {
  *error = text;
  return BAD_VALUE;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// The ownership rule for the directory and the lock file, with the reason for a refusal.
status_t judgeOwnership(const std::string& what, const struct stat& info, std::string* error) {
  std::string distrust = distrustOf(info, StickyDirectory::TRUSTED);
  if (!distrust.empty()) return refuse(error, what + " is " + distrust + "; refusing to use it");
  return OK;
}

// Runs `step` with the working directory at `dir`, so a socket address can name a file relative
// to it: bind and connect take no directory descriptor.
template <typename Step>
int inDirectory(int dir, Step step, int* savedErrno) {
  UniqueFd previous(moveAboveStandardStreams(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!previous.valid() || fchdir(dir) != 0) {
    *savedErrno = errno;
    return -1;
  }
  int result = step();
  *savedErrno = errno;
  // The previous directory was held open, so going back cannot fail for a missing path.
  if (fchdir(previous.get()) != 0 && result == 0) {
    *savedErrno = errno;
    return -1;
  }
  return result;
}

// Opens the socket's directory without following a final symlink, creating it when missing.
status_t openDirectory(const std::string& dirPath, UniqueFd* out, std::string* error) {
  bool created = false;
  UniqueFd dir(moveAboveStandardStreams(
      open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!dir.valid() && errno == ENOENT) {
    // The mask is set for the call so the mode is exact without a chmod afterwards.
    mode_t oldMask = umask(0022);
    int made = mkdir(dirPath.c_str(), DIRECTORY_MODE);
    int mkdirErrno = errno;
    umask(oldMask);
    if (made != 0 && mkdirErrno != EEXIST) {
      return systemFailure(error, "cannot create directory " + dirPath, mkdirErrno);
    }
    created = made == 0;
    dir = UniqueFd(moveAboveStandardStreams(
        open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  }
  if (!dir.valid()) {
    int openErrno = errno;
    struct stat link;
    // O_DIRECTORY answers ENOTDIR for a symlink before O_NOFOLLOW can answer ELOOP.
    if (openErrno == ELOOP ||
        (openErrno == ENOTDIR && lstat(dirPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      return refuse(error, dirPath + " is a symlink; refusing to follow it");
    }
    if (openErrno == ENOTDIR) return refuse(error, dirPath + " is not a directory");
    errno = openErrno;
    return systemFailure(error, "cannot open directory " + dirPath, errno);
  }
  struct stat info;
  if (fstat(dir.get(), &info) != 0) return systemFailure(error, "cannot stat " + dirPath, errno);
  // What was created here and is not this user's was put in its place by someone else.
  if (created && info.st_uid != geteuid()) {
    return refuse(error, dirPath + " was replaced while it was being created; refusing to use it");
  }
  status_t status = judgeOwnership(dirPath, info, error);
  if (status != OK) return status;
  *out = std::move(dir);
  return OK;
}

status_t takeLock(int dir, const std::string& path, const std::string& lockName,
                  const std::string& lockPath, UniqueFd* lock, bool* created, std::string* error) {
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    *created = true;
    UniqueFd fd(moveAboveStandardStreams(
        openat(dir, lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
    if (!fd.valid() && errno == EEXIST) {
      *created = false;
      // Non-blocking, so a FIFO put in its place cannot hold the open.
      fd = UniqueFd(moveAboveStandardStreams(
          openat(dir, lockName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
      if (!fd.valid() && errno == ENOENT) continue;  // removed by a manager that stopped
    }
    if (!fd.valid()) {
      if (errno == ELOOP) return refuse(error, lockPath + " is a symlink; refusing to follow it");
      return systemFailure(error, "cannot open lock file " + lockPath, errno);
    }
    struct stat held;
    if (fstat(fd.get(), &held) != 0) return systemFailure(error, "cannot stat " + lockPath, errno);
    if (!S_ISREG(held.st_mode)) {
      return refuse(error, lockPath + " is not a regular file; refusing to use it");
    }
    status_t status = judgeOwnership(lockPath, held, error);
    if (status != OK) return status;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        *error = "another manager is already running on " + path;
        return ALREADY_EXISTS;
      }
      return systemFailure(error, "cannot lock " + lockPath, errno);
    }
    struct stat current;
    if (fstatat(dir, lockName.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == held.st_dev && current.st_ino == held.st_ino) {
      *lock = std::move(fd);
      return OK;
    }
  }
  *error = "the lock file " + lockPath + " keeps changing";
  return ALREADY_EXISTS;
}

// Decides what to do with whatever already sits at the socket path.
status_t clearSocketPath(int dir, const std::string& path, const std::string& name,
                         std::string* error) {
  struct stat info;
  if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return OK;
    return systemFailure(error, "cannot stat " + path, errno);
  }
  if (S_ISLNK(info.st_mode)) return refuse(error, path + " is a symlink; refusing to follow it");
  if (!S_ISSOCK(info.st_mode)) {
    return refuse(error, path + " exists and is not a socket; refusing to replace it");
  }
  if (!trustedOwner(info.st_uid)) {
    return refuse(error, path + " is owned by uid " + std::to_string(info.st_uid) +
                             ", not by this user or root; refusing to replace it");
  }
  sockaddr_un address;
  fillAddress(name, &address);
  UniqueFd probe(
      moveAboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (!probe.valid()) return systemFailure(error, "cannot create a socket", errno);
  int probeErrno = 0;
  int connected = inDirectory(
      dir,
      [&] {
        return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      },
      &probeErrno);
  if (connected == 0 || probeErrno == EAGAIN || probeErrno == EINPROGRESS) {
    *error = "another manager is already running on " + path;
    return ALREADY_EXISTS;
  }
  if (probeErrno != ECONNREFUSED && probeErrno != ENOENT) {
    return systemFailure(error, "cannot probe " + path, probeErrno);
  }
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return systemFailure(error, "cannot remove the stale socket " + path, errno);
  }
  return OK;
}

}  // namespace

void ListenSocket::close() {
  fd_.reset();
  if (bound_) {
    struct stat info;
    if (fstatat(dir_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        info.st_dev == dev_ && info.st_ino == ino_) {
      unlinkat(dir_.get(), name_.c_str(), 0);
    }
    bound_ = false;
  }
  if (lock_.valid()) {
    // Removed while still held, so no manager starting now can lock the file being removed.
    struct stat held, current;
    if (lockCreated_ && fstat(lock_.get(), &held) == 0 &&
        fstatat(dir_.get(), lockName_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
      unlinkat(dir_.get(), lockName_.c_str(), 0);
    }
    lock_.reset();
  }
  lockCreated_ = false;
  dir_.reset();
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
  size_t slash = path.rfind('/');
  std::string dirPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    return refuse(error, "the socket path names a directory: " + path);
  }
  status_t status = openDirectory(dirPath, &out->dir_, error);
  if (status != OK) return status;
  int dir = out->dir_.get();
  std::string lockName = name + ".lock";
  status = takeLock(dir, path, lockName, path + ".lock", &out->lock_, &out->lockCreated_, error);
  if (status != OK) {
    out->close();
    return status;
  }
  // From here on the lock is held; close() removes the lock file if this run created it.
  out->lockName_ = lockName;
  status = clearSocketPath(dir, path, name, error);
  if (status != OK) {
    out->close();
    return status;
  }

  UniqueFd fd(
      moveAboveStandardStreams(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (!fd.valid()) {
    status = systemFailure(error, "cannot create a socket", errno);
    out->close();
    return status;
  }
  // Any local user may connect, so the socket file is rw for all; who is served is judged by the
  // peer's uid at accept. Setting the mask around bind leaves no moment in which the file exists
  // with another mode.
  sockaddr_un relative;
  fillAddress(name, &relative);
  mode_t oldMask = umask(0111);
  int bindErrno = 0;
  int bound = inDirectory(
      dir,
      [&] {
        return bind(fd.get(), reinterpret_cast<const sockaddr*>(&relative), sizeof(relative));
      },
      &bindErrno);
  umask(oldMask);
  if (bound != 0) {
    status = systemFailure(error, "cannot bind " + path, bindErrno);
    out->close();
    return status;
  }
  struct stat info;
  if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    out->name_ = name;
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
