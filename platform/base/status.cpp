// Names for the platform's status codes.
#include "ipcpoke/status.h"

#include <charconv>

#include "ipcpoke/string8.h"

namespace ipcpoke {

// The switch has no default, so a value that matches no case drops out of it to UNKNOWN_STATUS.
// Each answer is a string literal: callers may keep the pointer and must not free it.
const char* statusName(status_t status) {
  switch (status) {
    case OK:
      return "OK";
    case PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case NAME_NOT_FOUND:
      return "NAME_NOT_FOUND";
    case NO_MEMORY:
      return "NO_MEMORY";
    case ALREADY_EXISTS:
      return "ALREADY_EXISTS";
    case BAD_VALUE:
      return "BAD_VALUE";
    case DEAD_OBJECT:
      return "DEAD_OBJECT";
    case UNKNOWN_TRANSACTION:
      return "UNKNOWN_TRANSACTION";
    case NOT_ENOUGH_DATA:
      return "NOT_ENOUGH_DATA";
    case FAILED_TRANSACTION:
      return "FAILED_TRANSACTION";
    case PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case BAD_INTERFACE:
      return "BAD_INTERFACE";
    case LIMIT_REACHED:
      return "LIMIT_REACHED";
    case TOO_LARGE:
      return "TOO_LARGE";
    case NOT_CONNECTED:
      return "NOT_CONNECTED";
    case TIMED_OUT:
      return "TIMED_OUT";
  }
  return "UNKNOWN_STATUS";
}

// Puts the number after the name so that codes sharing UNKNOWN_STATUS stay distinct: -32 gives
// "DEAD_OBJECT (-32)", 7 gives "UNKNOWN_STATUS (7)".
String8 statusToString(status_t status) {
  String8 text(statusName(status));
  char digits[16];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), status);
  (void)ec;  // an int32 always fits in 16 characters
  text.append(" (", 2);
  // to_chars writes no terminator, so the length comes from where it stopped.
  text.append(digits, static_cast<size_t>(end - digits));
  text.append(')');
  return text;
}

}  // namespace ipcpoke
