// The host a found LOOKUP_REPLY names: the registrant's pid and the number the manager gave its
// connection, so that a client can tell one hosting process, and one registration of it, from
// another. The layout is docs/protocol.md's: both as little-endian int32, LOOKUP_HOST_SIZE bytes.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_LOOKUP_HOST_H_
#define IPCPOKE_WIRE_LOOKUP_HOST_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

struct LookupHost {
  int32_t pid = 0;
  uint32_t connection = 0;  // the low 32 bits of the manager's number for the connection
};

// Appends LOOKUP_HOST_SIZE bytes to `out`.
void encodeLookupHost(const LookupHost& host, std::vector<uint8_t>* out);
// The whole LOOKUP_REPLY of a found name, header included: status OK and `host`.
std::vector<uint8_t> encodeFoundLookupReply(const LookupHost& host);
// Reads untrusted bytes: OK with `host` filled when `size` is exactly LOOKUP_HOST_SIZE, else
// PROTOCOL_ERROR and `host` untouched.
status_t decodeLookupHost(const uint8_t* data, size_t size, LookupHost* host);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_LOOKUP_HOST_H_
