// The manager's limits: how much any one peer, or all of them together, may hold of it.
//
// Every limit bounds memory or descriptors that a peer could otherwise make the manager spend on
// its behalf. They are compile-time defaults gathered in ManagerLimits so the event loop can be
// driven with smaller ones; docs/manager.md explains each choice.
//
// Thread-safety: constants and a plain value type.
#ifndef IPCPOKE_MANAGER_LIMITS_H_
#define IPCPOKE_MANAGER_LIMITS_H_

#include <cstddef>
#include <cstdint>

#include "transport/uid_charges.h"

namespace ipcpoke {

// Open manager connections in total; one more is accepted and closed at once.
constexpr size_t MAX_CONNECTIONS = 16384;
// Open manager connections of one uid, so one user cannot take every slot.
constexpr size_t MAX_CONNECTIONS_PER_UID = 4096;
// Reply bytes queued for a connection that is not reading them; past it the connection is dropped.
constexpr size_t MAX_QUEUED_BYTES = 1 << 20;
// Descriptors queued for one connection (lookup replies or CONNECT frames not yet sent), and at
// most this share of the descriptor budget: 1/4, so that at a budget of 1,024 a stalled
// registrant pins at most 256 of the manager's descriptors.
constexpr size_t MAX_QUEUED_FDS = 1024;
constexpr size_t QUEUED_FDS_SHARE = 4;
// Descriptors a connection of a uid without reserved room may have queued or sent and unread at
// once; a client that reads each answer before its next lookup holds one.
constexpr size_t MAX_HELD_FDS_PER_CONNECTION = 64;
// The least descriptor budget the manager runs with. Half of the budget is kept for root, the
// manager's own uid and the manager itself (about a dozen descriptors of its own, and its socket
// pairs made ahead); at 64 that leaves about twenty for root's clients and the registering
// services, below it too few to be worth promising, so the program refuses to start.
constexpr size_t MIN_DESCRIPTOR_BUDGET = 64;
// What the uids without reserved room may hold of the descriptor budget (their connections and
// their descriptors queued or unread) follows the rule the service host keeps too
// (descriptorsPerUid and sharedDescriptors in transport/uid_charges.h): all of them at most half,
// one the larger of 1/16 and 384 but within three quarters of that half. The other half is for
// root and the manager's own uid, which register names, and the manager itself.

// Names one connection may hold at once.
constexpr size_t MAX_NAMES_PER_CONNECTION = 65536;

// Queued reply bytes, bookkeeping included, of one uid without reserved room and of all of them:
// a uid's peers that stop reading cost the manager at most this much memory between them.
constexpr size_t MAX_QUEUED_BYTES_PER_UID = 32 << 20;
constexpr size_t MAX_SHARED_QUEUED_BYTES = 128 << 20;

// A peer that has sent no whole request this long after connecting, or has held a partial one
// this long, is dropped: far beyond what any working client takes, short enough that stalled
// connections cannot pile up. IPCPOKE_PEER_TIMEOUT_MS sets another.
constexpr int64_t STALLED_PEER_TIMEOUT_MS = 10000;

struct ManagerLimits {
  size_t maxConnections = MAX_CONNECTIONS;
  size_t maxConnectionsPerUid = MAX_CONNECTIONS_PER_UID;
  size_t maxQueuedBytes = MAX_QUEUED_BYTES;
  size_t maxQueuedFds = MAX_QUEUED_FDS;
  size_t maxNamesPerConnection = MAX_NAMES_PER_CONNECTION;
  size_t maxHeldFdsPerConnection = MAX_HELD_FDS_PER_CONNECTION;
  size_t maxQueuedBytesPerUid = MAX_QUEUED_BYTES_PER_UID;
  size_t maxSharedQueuedBytes = MAX_SHARED_QUEUED_BYTES;
  int64_t stalledPeerTimeoutMs = STALLED_PEER_TIMEOUT_MS;  // 0: never
  // Descriptors the manager may spend on its peers; 0 takes its soft descriptor limit.
  size_t descriptorBudget = 0;
  // The least one uid without reserved room may hold, within three quarters of the shared half.
  size_t minDescriptorsPerUid = MIN_DESCRIPTORS_PER_UID;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_LIMITS_H_
