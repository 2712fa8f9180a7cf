// UTF-8 to UTF-16 conversion for String16.
//
// Invalid input follows the maximal-subpart rule: the longest prefix of a well-formed sequence is
// replaced by one U+FFFD, and decoding resumes at the first byte that broke the sequence, so one
// bad byte never swallows a valid character after it.
#include "ipcpoke/string16.h"

#include <cstdint>
#include <cstring>

namespace ipcpoke {
namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

// Decodes one sequence starting at bytes[0]. Answers the bytes it consumed (at least one) and
// stores the code point, or REPLACEMENT for an ill-formed prefix.
size_t decodeOne(const uint8_t* bytes, size_t avail, char32_t* codePoint) {
  uint8_t lead = bytes[0];
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  size_t trail;
  char32_t value;
  // Bounds for the first continuation byte; they exclude overlong forms, surrogates and values
  // above U+10FFFF without a check after the fact.
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trail = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trail = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trail = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *codePoint = REPLACEMENT;
    return 1;
  }
  size_t used = 1;
  for (size_t i = 0; i < trail; ++i) {
    if (used >= avail || bytes[used] < low || bytes[used] > high) {
      *codePoint = REPLACEMENT;
      return used;
    }
    value = (value << 6) | (bytes[used] & 0x3F);
    ++used;
    low = 0x80;
    high = 0xBF;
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
