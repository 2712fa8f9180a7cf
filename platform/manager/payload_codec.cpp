/*
 * Converts between String16 payload bytes and UTF-16 strings. Decoding checks length, terminator
 * and padding in turn before it copies a unit, while the append functions grow a vector at its end
 * and storeInt32 overwrites a value already in it.
 */
#include "manager/payload_codec.h"

#include "wire/little_endian.h"

namespace ipcpoke {

status_t decodeNamePayload(const uint8_t* data, size_t size, std::u16string* name, bool* isNull) {
  name->clear();
  *isNull = false;
  if (size < 4) return BAD_VALUE;
  int32_t length = int32_t(loadLe32(data));
  if (length == NULL_STRING16_LENGTH) {
    if (size != 4) return BAD_VALUE;
    *isNull = true;
    return OK;
  }
  if (length < 0) return BAD_VALUE;
  // Judged against the bytes actually present before anything is reserved for the units.
  size_t units = size_t(length);
  // Dividing the size keeps units * 2 from overflowing, and testing it first means
  // encodedString16Size sees only counts the payload could hold. With size 12 and length 2, 2 is
  // within (12 - 4) / 2 = 4 and the encoded size is 12, so decoding goes on.
  if (units > (size - 4) / 2 || encodedString16Size(units) != size) return BAD_VALUE;
  const uint8_t* unitBytes = data + 4;
  if (unitBytes[units * 2] != 0 || unitBytes[units * 2 + 1] != 0) return BAD_VALUE;
  for (size_t i = 4 + (units + 1) * 2; i < size; ++i) {
    if (data[i] != 0) return BAD_VALUE;
  }
  name->resize(units);
  loadString16Units(unitBytes, units, name->data());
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
