// The call trace a service host writes when IPCPOKE_TRACE=1 is in its environment: one line per
// transaction on standard error, the interface-name query included.
//
// A line reads
//   2026-01-02T03:04:05.678901+0000 echo code 1 request 24 bytes reply 24 bytes OK uid 1000 pid 4242 17 us
// with the time the call arrived, the service's name (UTF-8; control characters, which no name
// can hold, and lone surrogates as U+FFFD), the code in decimal, the payload sizes of request and
// reply, the status's name, the caller as the manager saw it connect, and how long the service
// took. Each line leaves in one write(2), so lines from several processes sharing a stream do not
// mix. The interface-name query, which the host answers itself, has its code by name instead:
//   ... echo code INTERFACE_NAME_QUERY request 0 bytes reply 28 bytes OK ...
// An INTERFACE_QUERY is traced under the service it names, as that service's interface-name query
// (the request is the name asked); one the host declines reaches no service and is not traced.
//
// Thread-safety: callTraceEnabled() reads the environment once; writeCallTrace() is stateless.
#ifndef IPCPOKE_SERVICE_CALL_TRACE_H_
#define IPCPOKE_SERVICE_CALL_TRACE_H_

#include <cstddef>
#include <cstdint>

#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

constexpr const char* TRACE_ENV = "IPCPOKE_TRACE";

// True when IPCPOKE_TRACE is exactly "1", as read the first time this is called.
bool callTraceEnabled();

struct CallRecord {
  int64_t startSeconds = 0;  // wall clock at arrival
  int32_t startMicroseconds = 0;
  int32_t startNanoseconds = 0;  // the same instant, finer, for call records
  uint32_t code = 0;
  size_t requestBytes = 0;
  size_t replyBytes = 0;
  status_t status = OK;
  CallerIdentity caller;
  int64_t durationNs = 0;
};

void writeCallTrace(const String16& serviceName, const CallRecord& record);

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_CALL_TRACE_H_
