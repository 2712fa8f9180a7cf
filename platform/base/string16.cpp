// UTF-8 to UTF-16 conversion for String16.
//
// Invalid input is replaced sequence by sequence: a lead byte and the continuation bytes that
// belong to it form one sequence, and a sequence that is truncated, overlong, an encoded
// surrogate or above U+10FFFF becomes exactly one U+FFFD, as does a bad lead byte or a run of
// stray continuation bytes. Decoding then resumes at the next byte that could start a sequence,
// so a damaged character costs one replacement and never swallows a valid one after it.
#include "ipcpoke/string16.h"

#include <cstdint>
#include <cstring>

namespace ipcpoke {
namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

bool isContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Decodes one sequence starting at bytes[0], a byte of 0x80 or above. Answers the bytes it
// consumed (at least one) and stores the code point, or REPLACEMENT for an invalid sequence.
size_t decodeOne(const uint8_t* bytes, size_t avail, char32_t* codePoint) {
  uint8_t lead = bytes[0];
  size_t trail;
  char32_t value;
  char32_t smallest;  // below this the form is overlong
  if (lead >= 0xC0 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    trail = 3;
    value = lead & 0x07;
    smallest = 0x10000;
  } else {
    // A stray continuation byte or a lead that no valid form uses: the whole run of
    // continuation bytes after it is part of the same damage.
    size_t used = 1;
    while (used < avail && isContinuation(bytes[used])) ++used;
    *codePoint = REPLACEMENT;
    return used;
  }
  size_t used = 1;
  for (; used <= trail; ++used) {
    // Truncated: the interrupting byte can start a sequence, so decoding resumes there.
    if (used >= avail || !isContinuation(bytes[used])) {
      *codePoint = REPLACEMENT;
      return used;
    }
    value = (value << 6) | (bytes[used] & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    value = REPLACEMENT;
    while (used < avail && isContinuation(bytes[used])) ++used;
  }
  *codePoint = value;
  return used;
}

std::u16string fromUtf8(const char* utf8, size_t length) {
  std::u16string units;
  if (utf8 == nullptr || length == 0) return units;
  // UTF-16 never needs more units than UTF-8 has bytes.
  units.reserve(length);
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8);
  size_t i = 0;
  while (i < length) {
    if (bytes[i] < 0x80) {
      units.push_back(bytes[i++]);
      continue;
    }
    char32_t codePoint;
    i += decodeOne(bytes + i, length - i, &codePoint);
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(codePoint));
    }
  }
  return units;
}

}  // namespace

String16::String16(const char* utf8) : units_(fromUtf8(utf8, utf8 ? std::strlen(utf8) : 0)) {}

String16::String16(const char* utf8, size_t length) : units_(fromUtf8(utf8, length)) {}

String16::String16(const char16_t* units, size_t length) {
  if (units != nullptr) units_.assign(units, length);
}

}  // namespace ipcpoke
