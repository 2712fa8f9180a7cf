#include "service/call_trace.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

bool callTraceEnabled() {
  // A function-local static is initialised once even if threads race here, so later changes to the
  // environment have no effect.
  static const bool enabled = [] {
    const char* value = std::getenv(TRACE_ENV);
    return value != nullptr && std::strcmp(value, "1") == 0;
  }();
  return enabled;
}

void writeCallTrace(const String16& serviceName, const CallRecord& record) {
  time_t seconds = static_cast<time_t>(record.startSeconds);
  struct tm local;
  localtime_r(&seconds, &local);
  char date[32];
  char zone[8];
  strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  strftime(zone, sizeof(zone), "%z", &local);
  std::string name;
  name = String8::fromUtf16(serviceName).c_str();
  // No registered name holds a control character; a trace line still never carries one.
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  // The one code the host answers itself goes by its name, which a reader knows it by.
  char code[24];
  if (record.code == INTERFACE_NAME_QUERY) {
    std::snprintf(code, sizeof(code), "%s", "INTERFACE_NAME_QUERY");
  } else {
    std::snprintf(code, sizeof(code), "%" PRIu32, record.code);
  }
  char line[512];
  int length = std::snprintf(
      line, sizeof(line),
      "%s.%06d%s %.200s code %s request %zu bytes reply %zu bytes %s uid %d pid %d %" PRId64
      " us\n",
      date, int(record.startMicroseconds), zone, name.c_str(), code, record.requestBytes,
      record.replyBytes, statusName(record.status), int(record.caller.uid), int(record.caller.pid),
      record.durationNs / 1000);
  if (length <= 0) return;
  size_t size = std::min(static_cast<size_t>(length), sizeof(line) - 1);
  // A long name was cut; the line still ends.
  line[size - 1] = '\n';
  ssize_t ignored;
  do {
    ignored = write(STDERR_FILENO, line, size);
  } while (ignored < 0 && errno == EINTR);
}

}  // namespace ipcpoke
