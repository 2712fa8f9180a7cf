// ListenSocket: the manager's listening Unix socket and the lock that makes it the only manager on
// that path.
//
// bindListenSocket() claims a path safely: it creates a missing parent directory (one level), takes
// an exclusive flock on "PATH.lock" for the whole run, refuses a symlink or any non-socket file at
// the path, refuses when a manager already answers there, replaces a stale socket file, and binds
// a socket any local user may connect to. adoptListenSocket() wraps a socket handed over by the
// process that started the manager instead. Failures come back as a status plus a sentence for
// the program to print; nothing here prints.
//
// Ownership: the object owns the listening descriptor and the lock. close() removes the socket
// file only if it is still the one this object bound (same device and inode), then the lock file.
// An adopted socket owns no path and removes nothing.
//
// Thread-safety: none; one owner.
#ifndef IPCPOKE_MANAGER_LISTEN_SOCKET_H_
#define IPCPOKE_MANAGER_LISTEN_SOCKET_H_

#include <sys/types.h>

#include <string>

#include "ipcpoke/status.h"
#include "wire/socket_io.h"

namespace ipcpoke {

class ListenSocket {
 public:
  ListenSocket() = default;
  ~ListenSocket() { close(); }
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  int fd() const { return fd_.get(); }
  void close();

 private:
  friend status_t bindListenSocket(const std::string& path, ListenSocket* out, std::string* error);
  friend status_t adoptListenSocket(int fd, ListenSocket* out, std::string* error);

  UniqueFd fd_;
  UniqueFd lock_;
  std::string path_;
  std::string lockPath_;
  bool bound_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// ALREADY_EXISTS when another manager holds the path (error then reads "another manager is
// already running on PATH"); BAD_VALUE for a path that is too long, a symlink or a non-socket
// file; another negative status for a system failure. OK fills `out`.
status_t bindListenSocket(const std::string& path, ListenSocket* out, std::string* error);

// Takes `fd`, which must be a listening stream socket, as the manager's socket.
status_t adoptListenSocket(int fd, ListenSocket* out, std::string* error);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_LISTEN_SOCKET_H_
