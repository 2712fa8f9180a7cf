// The clock every deadline of the platform is measured on: monotonic, so a change of the wall
// clock neither shortens nor stretches a wait.
//
// Thread-safety: stateless.
#ifndef IPCPOKE_TRANSPORT_MONOTONIC_CLOCK_H_
#define IPCPOKE_TRANSPORT_MONOTONIC_CLOCK_H_

#include <cstdint>

namespace ipcpoke {

// Milliseconds on the monotonic clock.
int64_t monotonicMs();

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_MONOTONIC_CLOCK_H_
