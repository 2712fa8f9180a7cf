// The rule a service name must meet to be registered, shared by the manager that enforces it and
// the service library that checks a name before sending it.
//
// Thread-safety: a pure function.
#ifndef IPCPOKE_WIRE_SERVICE_NAME_H_
#define IPCPOKE_WIRE_SERVICE_NAME_H_

#include <string_view>

#include "ipcpoke/status.h"

namespace ipcpoke {

// OK for 1..MAX_NAME_UNITS units with none below 0x20 and none from 0x7F to 0x9F (the C0
// controls, DEL and the C1 controls), otherwise BAD_VALUE.
status_t checkServiceName(std::u16string_view name);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_SERVICE_NAME_H_
