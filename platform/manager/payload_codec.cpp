#include "manager/payload_codec.h"

#include "wire/little_endian.h"

namespace ipcpoke {

status_t decodeNamePayload(const uint8_t* data, size_t size, std::u16string* name, bool* isNull) {
  name->clear();
  *isNull = false;
  // The one String16 reader judges it against the bytes actually present before anything is
  // reserved for the units; a request is that String16 and nothing after it.
  String16Span span;
  if (decodeString16(data, size, &span) != OK || span.encodedSize != size) return BAD_VALUE;
  *isNull = span.isNull;
  name->resize(span.length);
  loadString16Units(span.units, span.length, name->data());
  return OK;
}

void appendInt32(std::vector<uint8_t>* out, int32_t value) {
  uint8_t bytes[4];
  storeLe32(bytes, uint32_t(value));
  out->insert(out->end(), bytes, bytes + 4);
}

void storeInt32(std::vector<uint8_t>* out, size_t offset, int32_t value) {
  storeLe32(out->data() + offset, uint32_t(value));
}

void appendString16(std::vector<uint8_t>* out, std::u16string_view text) {
  size_t start = out->size();
  // resize() zero-fills, which is the terminator and the padding.
  out->resize(start + encodedString16Size(text.size()), 0);
  storeString16(out->data() + start, text.data(), text.size());
}

}  // namespace ipcpoke
