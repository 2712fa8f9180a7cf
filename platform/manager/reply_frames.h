// The frames the manager writes that no codec of the wire layer writes whole: a reply that is only
// a status, and the EVENT frame for a ManagerEvent, which says what of the event a monitor is told
// (the frame's encoding is wire/event_payload.h's).
//
// Thread-safety: pure functions; eventFrame reads the wall clock.
#ifndef IPCPOKE_MANAGER_REPLY_FRAMES_H_
#define IPCPOKE_MANAGER_REPLY_FRAMES_H_

#include <cstdint>
#include <vector>

#include "manager/manager.h"

namespace ipcpoke {

// A frame of `kind` with `arg` and no payload: the answer to most requests, `arg` its status.
std::vector<uint8_t> frameWithoutPayload(uint8_t kind, uint32_t arg);
// The EVENT frame that tells a monitor of `event`, stamped with the wall clock now. Only for the
// kinds a monitor sees, whose value is their EVENT code (1 to LAST_EVENT_CODE).
std::vector<uint8_t> eventFrame(const ManagerEvent& event);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_REPLY_FRAMES_H_
