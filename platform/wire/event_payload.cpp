#include "wire/event_payload.h"

#include "ipcpoke/parcel.h"
#include "wire/frame.h"
#include "wire/little_endian.h"
#include "wire/string16_layout.h"

namespace ipcpoke {

namespace {

void appendWord(std::vector<uint8_t>* out, uint32_t value) {
  size_t at = out->size();
  out->resize(at + 4);
  storeLe32(out->data() + at, value);
}

void appendText(std::vector<uint8_t>* out, bool present, const String16& text) {
  if (!present) {
    appendWord(out, static_cast<uint32_t>(NULL_STRING16_LENGTH));
    return;
  }
  size_t at = out->size();
  // resize() zero-fills, which is the terminator and the padding.
  out->resize(at + encodedString16Size(text.size()), 0);
  storeString16(out->data() + at, text.data(), text.size());
}

}  // namespace

void encodeEventPayload(const EventPayload& event, std::vector<uint8_t>* out) {
  appendWord(out, event.seconds);
  appendWord(out, static_cast<uint32_t>(event.microseconds));
  appendWord(out, event.uid);
  appendWord(out, static_cast<uint32_t>(event.pid));
  appendWord(out, static_cast<uint32_t>(event.status));
  appendWord(out, event.names);
  appendText(out, event.hasName, event.name);
  appendText(out, event.hasReason, event.reason);
}

std::vector<uint8_t> encodeEventFrame(uint32_t code, const EventPayload& event) {
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  encodeEventPayload(event, &bytes);
  FrameHeader header;
  header.kind = FRAME_EVENT;
  header.arg = code;
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

status_t decodeEventPayload(const uint8_t* data, size_t size, EventPayload* event) {
  Parcel parcel;
  status_t status = parcel.setData(data, size);
  if (status != OK) return status;
  EventPayload read;
  bool nameIsNull = false;
  bool reasonIsNull = false;
  if (parcel.readUint32(&read.seconds) != OK || parcel.readInt32(&read.microseconds) != OK ||
      parcel.readUint32(&read.uid) != OK || parcel.readInt32(&read.pid) != OK ||
      parcel.readInt32(&read.status) != OK || parcel.readUint32(&read.names) != OK ||
      parcel.readString16(&read.name, &nameIsNull) != OK ||
      parcel.readString16(&read.reason, &reasonIsNull) != OK || read.microseconds < 0 ||
      read.microseconds >= 1000000) {
    return PROTOCOL_ERROR;
  }
  read.hasName = !nameIsNull;
  read.hasReason = !reasonIsNull;
  *event = std::move(read);
  return OK;
}

}  // namespace ipcpoke
