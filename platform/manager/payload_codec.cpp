#include "manager/payload_codec.h"

namespace ipcpoke {

namespace {

uint32_t loadUint32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

size_t encodedString16Size(size_t units) { return 4 + ((units + 1) * 2 + 3) / 4 * 4; }

status_t decodeNamePayload(const uint8_t* data, size_t size, std::u16string* name, bool* isNull) {
  name->clear();
  *isNull = false;
  if (size < 4) return BAD_VALUE;
  int32_t length = int32_t(loadUint32(data));
  if (length == -1) {
    if (size != 4) return BAD_VALUE;
    *isNull = true;
    return OK;
  }
  if (length < 0) return BAD_VALUE;
  // Judged against the bytes actually present before anything is reserved for the units.
  size_t units = size_t(length);
  if (units > (size - 4) / 2 || encodedString16Size(units) != size) return BAD_VALUE;
  const uint8_t* unitBytes = data + 4;
  if (unitBytes[units * 2] != 0 || unitBytes[units * 2 + 1] != 0) return BAD_VALUE;
  for (size_t i = 4 + (units + 1) * 2; i < size; ++i) {
    if (data[i] != 0) return BAD_VALUE;
  }
  name->resize(units);
  for (size_t i = 0; i < units; ++i) {
    (*name)[i] = char16_t(unitBytes[2 * i] | unitBytes[2 * i + 1] << 8);
  }
  return OK;
}

void appendInt32(std::vector<uint8_t>* out, int32_t value) {
  uint32_t bits = uint32_t(value);
  for (int shift = 0; shift < 32; shift += 8) out->push_back(uint8_t(bits >> shift));
}

void storeInt32(std::vector<uint8_t>* out, size_t offset, int32_t value) {
  uint32_t bits = uint32_t(value);
  for (int i = 0; i < 4; ++i) (*out)[offset + i] = uint8_t(bits >> (8 * i));
}

void appendString16(std::vector<uint8_t>* out, std::u16string_view text) {
  size_t start = out->size();
  appendInt32(out, int32_t(text.size()));
  for (char16_t unit : text) {
    out->push_back(uint8_t(unit));
    out->push_back(uint8_t(unit >> 8));
  }
  out->resize(start + encodedString16Size(text.size()), 0);
}

}  // namespace ipcpoke
