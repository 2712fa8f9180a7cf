#include "wire/call_record.h"

#include <cstring>

#include "wire/little_endian.h"
#include "wire/string16_layout.h"

namespace ipcpoke {
namespace {

void storeLe64(uint8_t* out, uint64_t value) {
  storeLe32(out, static_cast<uint32_t>(value));
  storeLe32(out + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t loadLe64(const uint8_t* in) {
  return uint64_t{loadLe32(in)} | (uint64_t{loadLe32(in + 4)} << 32);
}

size_t string16Size(std::u16string_view text, bool present) {
  return present ? encodedString16Size(text.size()) : 4;
}

// Writes a String16 (or the null one) at `out`, which holds zero bytes; answers the bytes used.
size_t putString16(uint8_t* out, std::u16string_view text, bool present) {
  if (!present) {
    storeLe32(out, static_cast<uint32_t>(NULL_STRING16_LENGTH));
    return 4;
  }
  storeString16(out, text.data(), text.size());
  return encodedString16Size(text.size());
}

// Reads a String16 at `*offset` by the one reader of the layout; false when it does not fit in
// `size` or is not well formed.
bool takeString16(const uint8_t* data, size_t size, size_t* offset, std::u16string* text,
                  bool* present) {
  String16Span span;
  if (*offset > size || decodeString16(data + *offset, size - *offset, &span) != OK) return false;
  *present = !span.isNull;
  text->resize(span.length);
  loadString16Units(span.units, span.length, text->data());
  *offset += span.encodedSize;
  return true;
}

}  // namespace

void encodeCallRecord(const CallRecordFields& record, std::vector<uint8_t>* out) {
  size_t size = CALL_RECORD_HEADER_SIZE + string16Size(record.service, true) +
                string16Size(record.method, record.hasMethod) + record.requestCaptured +
                record.replyCaptured;
  out->assign(size, 0);
  uint8_t* p = out->data();
  storeLe32(p + 0, record.kind);
  storeLe32(p + 4, CALL_RECORD_HEADER_SIZE);
  storeLe64(p + 8, record.arrivalNs);
  storeLe64(p + 16, record.durationNs);
  storeLe32(p + 24, static_cast<uint32_t>(record.hostPid));
  storeLe32(p + 28, record.code);
  storeLe32(p + 32, static_cast<uint32_t>(record.status));
  storeLe32(p + 36, record.requestKind);
  storeLe32(p + 40, record.uid);
  storeLe32(p + 44, record.gid);
  storeLe32(p + 48, static_cast<uint32_t>(record.pid));
  storeLe32(p + 52, record.requestBytes);
  storeLe32(p + 56, record.replyBytes);
  storeLe32(p + 60, record.droppedBefore);
  storeLe32(p + 64, static_cast<uint32_t>(record.requestCaptured));
  storeLe32(p + 68, static_cast<uint32_t>(record.replyCaptured));
  size_t offset = CALL_RECORD_HEADER_SIZE;
  offset += putString16(p + offset, record.service, true);
  offset += putString16(p + offset, record.method, record.hasMethod);
  if (record.requestCaptured != 0) std::memcpy(p + offset, record.request, record.requestCaptured);
  offset += record.requestCaptured;
  if (record.replyCaptured != 0) std::memcpy(p + offset, record.reply, record.replyCaptured);
}

status_t decodeCallRecord(const uint8_t* data, size_t size, CallRecordFields* record,
                          std::u16string* service, std::u16string* method) {
  if (size < 8) return BAD_VALUE;
  record->kind = loadLe32(data);
  size_t headerSize = loadLe32(data + 4);
  if (record->kind != CALL_RECORD_KIND) return OK;
  if (headerSize < CALL_RECORD_HEADER_SIZE || headerSize > size) return BAD_VALUE;
  record->arrivalNs = loadLe64(data + 8);
  record->durationNs = loadLe64(data + 16);
  record->hostPid = static_cast<int32_t>(loadLe32(data + 24));
  record->code = loadLe32(data + 28);
  record->status = static_cast<int32_t>(loadLe32(data + 32));
  record->requestKind = loadLe32(data + 36);
  record->uid = loadLe32(data + 40);
  record->gid = loadLe32(data + 44);
  record->pid = static_cast<int32_t>(loadLe32(data + 48));
  record->requestBytes = loadLe32(data + 52);
  record->replyBytes = loadLe32(data + 56);
  record->droppedBefore = loadLe32(data + 60);
  size_t requestCaptured = loadLe32(data + 64);
  size_t replyCaptured = loadLe32(data + 68);
  // Later versions add fields after these; they are passed over.
  size_t offset = headerSize;
  bool servicePresent = false;
  if (!takeString16(data, size, &offset, service, &servicePresent) || !servicePresent ||
      !takeString16(data, size, &offset, method, &record->hasMethod)) {
    return BAD_VALUE;
  }
  if (requestCaptured > record->requestBytes || replyCaptured > record->replyBytes ||
      requestCaptured > size - offset || replyCaptured != size - offset - requestCaptured) {
    return BAD_VALUE;
  }
  record->service = *service;
  record->method = *method;
  record->request = data + offset;
  record->requestCaptured = requestCaptured;
  record->reply = data + offset + requestCaptured;
  record->replyCaptured = replyCaptured;
  return OK;
}

}  // namespace ipcpoke
