// PeerCredentials: who the peer of a daemon's connection is, and where the daemon learns it.
//
// A daemon judges every peer by its uid (the per-uid bounds, who may register or monitor, whom a
// private manager serves) and the manager hands uid, gid and pid on in each CONNECT. It takes
// them once, at accept, through a PeerCredentialsSource: the peer engine's point of injection.
// The programs' source is the kernel's record of the process that connected (SO_PEERCRED), which
// a peer cannot forge; a test can pass its own, so that connections of one process stand for
// several users.
//
// Thread-safety: readKernelCredentials is a pure system call; a source runs on the daemon's loop.
#ifndef IPCPOKE_TRANSPORT_PEER_CREDENTIALS_H_
#define IPCPOKE_TRANSPORT_PEER_CREDENTIALS_H_

#include <sys/types.h>

#include <functional>

#include "ipcpoke/status.h"

namespace ipcpoke {

struct PeerCredentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Fills `out` with the identity of the peer of the accepted socket `fd` as the kernel saw it when
// the peer connected. Answers OK, or the failure, after which `out` is not to be used.
using PeerCredentialsSource = std::function<status_t(int fd, PeerCredentials* out)>;

// The kernel's record: SO_PEERCRED.
status_t readKernelCredentials(int fd, PeerCredentials* out);

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_PEER_CREDENTIALS_H_
