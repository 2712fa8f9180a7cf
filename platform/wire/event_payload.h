// EVENT's payload, which the manager sends a monitor for each thing it reports: the wall clock,
// the peer, a status, a count of names, then the name and a reason as String16, either null.
// The layout is docs/protocol.md's. The frame's arg carries the event's code, 1 to
// LAST_EVENT_CODE here; a reader passes over codes a later manager adds.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_EVENT_PAYLOAD_H_
#define IPCPOKE_WIRE_EVENT_PAYLOAD_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// The highest EVENT code this build knows (POLICY_RELOADED).
constexpr uint32_t LAST_EVENT_CODE = 12;

struct EventPayload {
  uint32_t seconds = 0;  // the manager's wall clock; 32 bits, read unsigned so it runs to 2106
  int32_t microseconds = 0;
  uint32_t uid = 0;
  int32_t pid = 0;
  int32_t status = 0;
  uint32_t names = 0;
  bool hasName = false;  // a null name when false
  String16 name;
  bool hasReason = false;  // a null reason when false
  String16 reason;
};

// Appends the payload to `out`.
void encodeEventPayload(const EventPayload& event, std::vector<uint8_t>* out);
// The whole EVENT frame, header included, for the event numbered `code`.
std::vector<uint8_t> encodeEventFrame(uint32_t code, const EventPayload& event);
// Reads untrusted bytes: OK with `event` filled, or PROTOCOL_ERROR for a truncated field, a
// malformed String16 or microseconds outside [0, 1000000). Bytes after the reason are left
// unread, for what a later manager adds.
status_t decodeEventPayload(const uint8_t* data, size_t size, EventPayload* event);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_EVENT_PAYLOAD_H_
