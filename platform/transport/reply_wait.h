// waitForReply: how a client waits for an answer it has just asked a local peer for.
//
// A local peer usually answers within tens of microseconds. Sleeping in poll() for that answer
// costs a switch out and a wake-up back in, and waking a CPU that has gone idle (more so on a
// virtual machine) often takes longer than the peer's own work. So the wait first watches the
// socket without sleeping for a short window and only then sleeps until the deadline. Between
// looks it yields the CPU, because the peer it has just woken is often queued on this same CPU;
// so the watch holds off no peer, not even for a thread that may run on one CPU only.
//
// Thread-safety: stateless; safe from any thread.
#ifndef IPCPOKE_TRANSPORT_REPLY_WAIT_H_
#define IPCPOKE_TRANSPORT_REPLY_WAIT_H_

#include <cstdint>

#include "ipcpoke/status.h"

namespace ipcpoke {

class Deadline;

// How long waitForReply watches a socket before it sleeps.
constexpr int64_t REPLY_SPIN_NS = 50000;

// Waits until `socket` is readable, as waitFor(socket, POLLIN, ...) does: OK, TIMED_OUT once the
// deadline has passed, or DEAD_OBJECT when the peer hung up with nothing left to read.
status_t waitForReply(int socket, const Deadline& deadline);

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_REPLY_WAIT_H_
