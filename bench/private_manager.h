// The benchmarks' manager: the real ipcpoke-manager, started as the tests start it (a
// support::ManagerProcess in a directory of its own, waited for through its readiness notice),
// without --verbose so its log costs nothing, and with this process pointed at it through
// IPCPOKE_MANAGER_SOCKET.
//
// sharedManager() starts one the first time any benchmark needs it and keeps it for the rest of
// the process; benchmarks that never ask never start one. The manager is killed and its directory
// removed when the process ends, so no run leaves a daemon or a socket behind.
//
// Thread-safety: startPrivateManager() sets the environment, so it runs before the benchmark
// starts threads that use the platform; sharedManager() is safe to call from several threads.
#ifndef IPCPOKE_BENCH_PRIVATE_MANAGER_H_
#define IPCPOKE_BENCH_PRIVATE_MANAGER_H_

#include <string>

#include "support/manager_process.h"

namespace ipcpoke::bench {

// Starts `manager`; answers true once it is ready, otherwise false with `error` set.
bool startPrivateManager(support::ManagerProcess* manager, std::string* error);

// The process's one manager, started on first use. Null, with `error` set, when it cannot start.
support::ManagerProcess* sharedManager(std::string* error);

}  // namespace ipcpoke::bench

#endif  // IPCPOKE_BENCH_PRIVATE_MANAGER_H_
