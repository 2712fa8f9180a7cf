// INTERFACE_QUERY's payload: the name of another service of the process at the other end, one
// non-null String16 with nothing after it, at most MAX_INTERFACE_QUERY bytes (docs/protocol.md).
// The survey writes it and the service host reads it.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_INTERFACE_QUERY_H_
#define IPCPOKE_WIRE_INTERFACE_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// Replaces `payload` with the query for `name`; TOO_LARGE, and `payload` empty, for a name no
// host could hold because its query would pass MAX_INTERFACE_QUERY.
status_t encodeInterfaceQuery(const String16& name, std::vector<uint8_t>* payload);
// Reads untrusted bytes: OK with `name`, or BAD_VALUE for anything but one non-null, well-formed
// String16 that fills the payload to its end.
status_t decodeInterfaceQuery(const uint8_t* data, size_t size, String16* name);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_INTERFACE_QUERY_H_
