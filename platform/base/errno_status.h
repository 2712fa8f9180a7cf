// The one place where a system call's errno becomes a status_t. Callers return what this gives
// instead of -errno, so that every failure the platform reports has a name: a raw errno is not a
// status and would print as UNKNOWN_STATUS.
//
// Thread-safety: a pure function.
#ifndef IPCPOKE_BASE_ERRNO_STATUS_H_
#define IPCPOKE_BASE_ERRNO_STATUS_H_

#include "ipcpoke/status.h"

namespace ipcpoke {

// The status that says what `error` (an errno value, positive) means to a caller: LIMIT_REACHED
// when out of descriptors, NO_MEMORY when out of memory or buffers, DEAD_OBJECT for a broken
// connection, BAD_VALUE for a bad argument or descriptor, and so on; FAILED_TRANSACTION for an
// errno that no status describes better.
status_t statusFromErrno(int error);

}  // namespace ipcpoke

#endif  // IPCPOKE_BASE_ERRNO_STATUS_H_
