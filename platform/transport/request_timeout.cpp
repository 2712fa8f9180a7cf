/*
 * Turns an environment setting into a positive timeout, and a stored end time into the
 * milliseconds still left.
 */
#include "transport/request_timeout.h"

#include <time.h>

#include <climits>
#include <cstdlib>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke {

int requestTimeoutMs() {
  const char* text = getenv(TIMEOUT_ENV);
  if (text == nullptr || *text == '\0') return DEFAULT_TIMEOUT_MS;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // A sign, space or unit ends the parse, so "-5" and "10s" both give the default.
    if (*p < '0' || *p > '9') return DEFAULT_TIMEOUT_MS;
    value = value * 10 + (*p - '0');
    // Saturate instead of overflowing: a huge value simply means "wait very long".
    if (value > INT_MAX) value = INT_MAX;
  }
  // "0" gives the default as well, not an immediate time-out.
  return value > 0 ? static_cast<int>(value) : DEFAULT_TIMEOUT_MS;
}

int Deadline::remainingMs() const {
  int64_t left = end_ - monotonicMs();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace ipcpoke
