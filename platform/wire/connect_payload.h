// CONNECT's payload: the client that asked the manager for a connection to a service, as the
// kernel saw it connect to the manager. The service cannot learn it from its own end of the
// socket pair, whose peer credentials are the manager's. The layout is docs/protocol.md's: uid,
// gid and pid as little-endian int32, CONNECT_PAYLOAD_SIZE bytes in all.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_CONNECT_PAYLOAD_H_
#define IPCPOKE_WIRE_CONNECT_PAYLOAD_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

struct ConnectPayload {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

// Appends CONNECT_PAYLOAD_SIZE bytes to `out`.
void encodeConnectPayload(const ConnectPayload& payload, std::vector<uint8_t>* out);
// The whole CONNECT frame, header included, for the registration numbered `objectId`.
std::vector<uint8_t> encodeConnectFrame(uint32_t objectId, const ConnectPayload& payload);
// Reads untrusted bytes: OK with `payload` filled when `size` is exactly CONNECT_PAYLOAD_SIZE,
// else PROTOCOL_ERROR and `payload` untouched.
status_t decodeConnectPayload(const uint8_t* data, size_t size, ConnectPayload* payload);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_CONNECT_PAYLOAD_H_
