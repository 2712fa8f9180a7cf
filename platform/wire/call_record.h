// Call records: what a service host sends a watcher about one call, one datagram each, on the
// socket the manager handed it for that watch (docs/protocol.md, Watching calls).
//
// A record is a fixed header of little-endian fields, whose size it states so that later versions
// can add fields at its end, then the service's name and the method's name as String16 values
// (the method is the null string while services do not describe their interfaces), then the
// captured bytes of the request and of the reply, each at most the watch's snap length.
//
// encodeCallRecord and decodeCallRecord are the one pair for this layout. decodeCallRecord treats
// its input as untrusted: every length is checked against the datagram before it is used.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_CALL_RECORD_H_
#define IPCPOKE_WIRE_CALL_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipcpoke/status.h"

namespace ipcpoke {

constexpr uint32_t CALL_RECORD_KIND = 1;
constexpr size_t CALL_RECORD_HEADER_SIZE = 72;
// The most payload bytes of each of request and reply a record carries.
constexpr uint32_t MAX_SNAPLEN = 65536;
// A whole record at most: the header, two names of MAX_NAME_UNITS units and two full snaps.
constexpr size_t MAX_CALL_RECORD = CALL_RECORD_HEADER_SIZE + 2 * 2056 + 2 * MAX_SNAPLEN;

// One call, as its host saw it. The names and payloads are views: into the host's own data when
// encoding, into the datagram when decoding.
struct CallRecordFields {
  uint32_t kind = CALL_RECORD_KIND;  // a reader passes over kinds it does not know
  uint64_t arrivalNs = 0;   // wall clock, nanoseconds since the epoch, when the request was taken
  uint64_t durationNs = 0;  // until the reply was queued
  int32_t hostPid = 0;
  uint32_t code = 0;
  int32_t status = 0;
  uint32_t requestKind = 0;  // the frame kind of the request: TRANSACTION or INTERFACE_QUERY
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
  uint32_t requestBytes = 0;  // whole sizes, however much was captured
  uint32_t replyBytes = 0;
  uint32_t droppedBefore = 0;  // records of this host for this watch dropped since the last sent
  std::u16string_view service;
  bool hasMethod = false;
  std::u16string_view method;
  const uint8_t* request = nullptr;  // captured bytes
  size_t requestCaptured = 0;
  const uint8_t* reply = nullptr;
  size_t replyCaptured = 0;
};

// Replaces `out` with the record, reusing its memory.
void encodeCallRecord(const CallRecordFields& record, std::vector<uint8_t>* out);

// Reads a datagram. OK, with `kind` set: a record of another kind has only that read. BAD_VALUE
// for bytes that do not hold a whole record. The names are copied to `service` and `method`, the
// views in `record` point into `data`.
status_t decodeCallRecord(const uint8_t* data, size_t size, CallRecordFields* record,
                          std::u16string* service, std::u16string* method);

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_CALL_RECORD_H_
