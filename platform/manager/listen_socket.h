// ListenSocket: the manager's listening Unix socket and the lock that makes it the only manager on
// that path.
//
// bindListenSocket() claims a path safely. It opens the socket's directory without following a
// symlink (creating it, one level, with mode 0755 when it is missing) and does everything else
// relative to that directory descriptor, so a directory swapped or renamed meanwhile cannot send
// it elsewhere. It refuses a directory or lock file that a uid other than the manager's own or
// root owns, or that other users may write (a directory with the sticky bit, like /tmp, excepted:
// nobody else can remove or rename what the manager puts there). It creates the lock file
// "PATH.lock" exclusively, or reuses one of its own, takes an exclusive flock on it for the whole
// run, refuses a symlink or any non-socket file at the path, refuses when a manager already
// answers there, replaces a stale socket of its own uid or root's, and binds a socket any local
// user may connect to (who is served is decided at accept). It never changes the mode or owner of
// anything it did not create. Failures come back as a status plus a sentence for the program to
// print; nothing here prints.
//
// Ownership: the object owns the listening descriptor, the directory descriptor and the lock.
// close() removes the socket file only if it is still the one this object bound (same device and
// inode), and the lock file only if this object created it. An adopted socket owns no path and
// removes nothing.
//
// Thread-safety: none; one owner. bindListenSocket() briefly changes the working directory, so it
// must run before any other thread starts.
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
  UniqueFd dir_;  // the socket's directory; names below are relative to it
  UniqueFd lock_;
  std::string name_;
  std::string lockName_;
  bool lockCreated_ = false;
  bool bound_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// ALREADY_EXISTS when another manager holds the path (error then reads "another manager is
// already running on PATH"); BAD_VALUE for a path that is too long, a symlink, a non-socket file,
// or a directory, lock file or socket that fails the ownership rules above; another negative
// status for a system failure. OK fills `out`.
status_t bindListenSocket(const std::string& path, ListenSocket* out, std::string* error);

// Takes `fd`, which must be a listening stream socket, as the manager's socket.
status_t adoptListenSocket(int fd, ListenSocket* out, std::string* error);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_LISTEN_SOCKET_H_
