// The one rule for what the manager may trust on the file system: a file or directory owned by
// the manager's own uid or by root (who could replace anything anyway), that neither its group
// nor other users may write. The socket's directory and lock file and the policy and activation
// files and directories are judged by it.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_MANAGER_FILE_TRUST_H_
#define IPCPOKE_MANAGER_FILE_TRUST_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace ipcpoke {

// The manager's effective uid or root.
bool trustedOwner(uid_t owner);

enum class StickyDirectory {
  // Others may write a sticky directory and still cannot remove or rename what the manager put
  // there: enough for a socket, whose name the manager chose.
  TRUSTED,
  // Others may still add files of their own: not enough for a directory whose every file is read.
  DISTRUSTED,
};

// Empty when `info` may be trusted; otherwise why not, as a phrase to follow "X is" or "X: ":
// "owned by uid N, not by this user or root", or "writable by other users".
std::string distrustOf(const struct stat& info, StickyDirectory sticky);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_FILE_TRUST_H_
