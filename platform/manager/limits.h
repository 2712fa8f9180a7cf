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

namespace ipcpoke {

// Open manager connections in total; one more is accepted and closed at once.
constexpr size_t MAX_CONNECTIONS = 16384;
// Open manager connections of one uid, so one user cannot take every slot.
constexpr size_t MAX_CONNECTIONS_PER_UID = 4096;
// Reply bytes queued for a connection that is not reading them; past it the connection is dropped.
constexpr size_t MAX_QUEUED_BYTES = 1 << 20;
// Descriptors queued for one connection (lookup replies or CONNECT frames not yet sent).
constexpr size_t MAX_QUEUED_FDS = 1024;
// Names one connection may hold at once.
constexpr size_t MAX_NAMES_PER_CONNECTION = 65536;

struct ManagerLimits {
  size_t maxConnections = MAX_CONNECTIONS;
  size_t maxConnectionsPerUid = MAX_CONNECTIONS_PER_UID;
  size_t maxQueuedBytes = MAX_QUEUED_BYTES;
  size_t maxQueuedFds = MAX_QUEUED_FDS;
  size_t maxNamesPerConnection = MAX_NAMES_PER_CONNECTION;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_LIMITS_H_
