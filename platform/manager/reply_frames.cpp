/*
 * Builds complete frames as byte vectors for the manager to queue: a bare header for status
 * replies, and for events a payload filled from the ManagerEvent and handed to the wire encoder.
 */
#include "manager/reply_frames.h"

#include <time.h>

#include <string>
#include <utility>

#include "ipcpoke/string16.h"
#include "wire/event_payload.h"
#include "wire/frame.h"

namespace ipcpoke {

std::vector<uint8_t> frameWithoutPayload(uint8_t kind, uint32_t arg) {
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  FrameHeader header;
  header.kind = kind;
  header.arg = arg;
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

std::vector<uint8_t> eventFrame(const ManagerEvent& event) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  EventPayload payload;
  payload.seconds = uint32_t(now.tv_sec);
  payload.microseconds = int32_t(now.tv_nsec / 1000);
  payload.uid = uint32_t(event.uid);
  payload.pid = int32_t(event.pid);
  payload.status = event.status;
  payload.names = uint32_t(event.names);
  // The peer-level kinds are about no name.
  payload.hasName = event.kind != ManagerEventKind::ACCEPTS_PAUSED &&
                    event.kind != ManagerEventKind::CONNECTION_REFUSED &&
                    event.kind != ManagerEventKind::PEER_DROPPED;
  if (payload.hasName) payload.name = String16(event.name.data(), event.name.size());
  // An empty reason counts as none: handleRegister passes an empty string when the policy did not
  // refuse.
  payload.hasReason = event.reason != nullptr && *event.reason != '\0';
  if (payload.hasReason) {
    // Reasons are the manager's own ASCII text, one unit a byte.
    std::u16string units;
    // Going through uint8_t stops sign extension where char is signed: byte 0xE9 becomes unit
    // 0x00E9, not 0xFFE9.
    for (const char* p = event.reason; *p != '\0'; ++p) units.push_back(char16_t(uint8_t(*p)));
    payload.reason = String16(std::move(units));
  }
  return encodeEventFrame(uint32_t(event.kind), payload);
}

}  // namespace ipcpoke
