// STATUS_REPLY's payload: the manager's identity, counters and limits, as little-endian int32
// words in the order docs/protocol.md gives. The eleven words a manager has always sent come
// first; the twelfth, the number of call watches, is newer and its presence is what tells a
// service process that the manager takes its WATCH_CONTROL notice. Words a later manager adds
// after these are left unread, so the decoder takes any payload of at least the eleven words.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_STATUS_PAYLOAD_H_
#define IPCPOKE_WIRE_STATUS_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

struct StatusPayload {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t uptimeSeconds = 0;
  uint32_t connections = 0;
  uint32_t names = 0;
  uint32_t monitors = 0;
  uint32_t maxConnections = 0;
  uint32_t maxConnectionsPerUid = 0;
  uint32_t maxQueuedBytes = 0;
  uint32_t maxQueuedFds = 0;
  uint32_t maxNamesPerConnection = 0;
  bool hasWatches = false;  // whether the twelfth word was there
  uint32_t watches = 0;
};

// The words of the oldest layout, and of the one with the watch count.
constexpr size_t STATUS_PAYLOAD_BASE_SIZE = 11 * 4;
constexpr size_t STATUS_PAYLOAD_WITH_WATCHES_SIZE = 12 * 4;

// Appends all twelve words (the watch count whatever hasWatches says: this manager sends it).
void encodeStatusPayload(const StatusPayload& status, std::vector<uint8_t>* out);
// The whole STATUS_REPLY frame, header included: status OK and `status`'s twelve words.
std::vector<uint8_t> encodeStatusReply(const StatusPayload& status);
// Reads untrusted bytes: OK with `status` filled for a payload of at least
// STATUS_PAYLOAD_BASE_SIZE bytes, else PROTOCOL_ERROR and `status` untouched.
status_t decodeStatusPayload(const uint8_t* data, size_t size, StatusPayload* status);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_STATUS_PAYLOAD_H_
