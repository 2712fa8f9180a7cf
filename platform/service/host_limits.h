// HostLimits: the bounds a service host serves its clients within, and the time-out of its stall
// clocks, gathered so that a host can be made with bounds of a test's choosing.
//
// A ServiceHost made by the public API takes defaultHostLimits(): the descriptor limit raised to
// its hard limit and split as the manager splits its own, the byte bounds below, and the peer
// time-out of IPCPOKE_PEER_TIMEOUT_MS or DEFAULT_PEER_TIMEOUT_MS.
//
// Thread-safety: a plain value. defaultHostLimits() changes the process's descriptor limit; call
// it while the process is single-threaded, as a ServiceHost is made.
#ifndef IPCPOKE_SERVICE_HOST_LIMITS_H_
#define IPCPOKE_SERVICE_HOST_LIMITS_H_

#include <cstddef>
#include <cstdint>

namespace ipcpoke {
namespace host {

// Client connections of uids without reserved room (not root, not this process's uid) are
// bounded as the manager bounds its peers' descriptors (descriptorsPerUid and sharedDescriptors
// of the descriptor budget, transport/uid_charges.h): all such uids together at most half of it
// at every budget, so root and this uid are served whatever the others hold.
// Request and reply memory of one such uid (partial requests, queued replies), and of all of them.
constexpr size_t BYTES_PER_UID = 64 << 20;
constexpr size_t SHARED_BYTES = 256 << 20;

// A client that has sent no whole request this long after its connection arrived, or has held a
// partial one this long, is dropped: longer than the manager's 10 s, since a client may look a
// name up well before it calls. IPCPOKE_PEER_TIMEOUT_MS sets another.
constexpr int64_t DEFAULT_PEER_TIMEOUT_MS = 30000;

struct HostLimits {
  // The descriptors the host's client bounds are split from; 0 takes the soft limit in force
  // when the host is made.
  size_t descriptorBudget = 0;
  size_t bytesPerUid = BYTES_PER_UID;
  size_t sharedBytes = SHARED_BYTES;
  // 0 or less: no client is ever dropped for stalling.
  int64_t peerTimeoutMs = DEFAULT_PEER_TIMEOUT_MS;
};

// Raises the descriptor soft limit to the hard limit (every client connection is a descriptor:
// the host takes all the kernel allows, as the manager does) and answers the limits a host of
// the public API serves within.
HostLimits defaultHostLimits();

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_HOST_LIMITS_H_
