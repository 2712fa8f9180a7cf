// Waiting for one socket to become readable or writable, within a bound.
//
// Thread-safety: stateless.
#ifndef IPCPOKE_TRANSPORT_SOCKET_WAIT_H_
#define IPCPOKE_TRANSPORT_SOCKET_WAIT_H_

#include "ipcpoke/status.h"

namespace ipcpoke {

// Waits until `socket` is readable (events = POLLIN) or writable (POLLOUT) for at most timeoutMs
// (-1 for ever). OK, TIMED_OUT, or DEAD_OBJECT when the peer hung up with nothing left to read;
// BAD_VALUE, at once, for a negative descriptor or one that is not open.
status_t waitFor(int socket, short events, int timeoutMs);

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_SOCKET_WAIT_H_
