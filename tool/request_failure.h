// The messages for a manager request that gave no answer, so that a broken manager, or a lookup
// that failed, is never taken for a name that is simply not registered.
#ifndef IPCPOKE_TOOL_REQUEST_FAILURE_H_
#define IPCPOKE_TOOL_REQUEST_FAILURE_H_

#include <cstddef>

#include "invocation.h"
#include "ipcpoke/status.h"

namespace ipcpoke {

// "ipcpoke: Lost the service manager: NAME (N)"; the status becomes 20. The command ends after it.
void reportLostManager(Invocation& invocation, status_t status);

// "ipcpoke: Lookup of NAME failed: STATUS (N)" for a lookup the manager answered with an error;
// the status becomes 10 unless it is already worse. `name` is written byte for byte: the caller
// passes it as typed or as displayed.
void reportFailedLookup(Invocation& invocation, const char* name, size_t length, status_t status);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_REQUEST_FAILURE_H_
