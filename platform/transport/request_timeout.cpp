/*
 * Turns an environment setting and a stored end time into millisecond waits that fit an int,
 * clamped at INT_MAX.
 */
#include "transport/request_timeout.h"

#include <time.h>

#include <climits>
#include <cstdlib>

#include "ipcpoke/decimal.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke {

int requestTimeoutMs() {
  uint64_t value = 0;
  if (!parseDecimal(getenv(TIMEOUT_ENV), &value) || value == 0) return DEFAULT_TIMEOUT_MS;
  // A huge value simply means "wait very long".
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int Deadline::remainingMs() const {
  // Kept in 64 bits until clamped, so the cast cannot cut it.
  int64_t left = end_ - monotonicMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace ipcpoke
