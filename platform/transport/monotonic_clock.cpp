/*
 * Reads CLOCK_MONOTONIC in whole milliseconds, rounding down: 2 s 1999999 ns gives 2001.
 */
#include "transport/monotonic_clock.h"

#include <time.h>

namespace ipcpoke {

int64_t monotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

}  // namespace ipcpoke
