// Allocation counter: how many times this thread has called the global operator new.
//
// The benchmark binary replaces the global allocation functions with ones that count, so a
// benchmark can report allocations per value next to its bytes per second: "memory speed" for a
// parcel means the hot loop allocates nothing once the parcel has grown. The count is per thread,
// so benchmarks on other threads neither disturb it nor pay for a shared counter.
//
// Thread-safety: each thread reads only its own count.
#ifndef IPCPOKE_BENCH_ALLOCATION_COUNTER_H_
#define IPCPOKE_BENCH_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace ipcpoke::bench {

// Calls of operator new (every form) made on the calling thread since it started.
uint64_t allocationsOnThisThread();

}  // namespace ipcpoke::bench

#endif  // IPCPOKE_BENCH_ALLOCATION_COUNTER_H_
