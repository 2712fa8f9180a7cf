// String8 appends and UTF-16 to UTF-8 conversion.
#include "ipcpoke/string8.h"

#include "ipcpoke/string16.h"

namespace ipcpoke {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

}  // namespace

String8 String8::fromUtf16(const String16& text) {
  String8 out;
  std::u16string_view units = text.view();
  // Only a starting size: a unit of 0x80 or above can take up to three bytes, and the string grows
  // as needed.
  out.bytes_.reserve(units.size());
  // No step here, because each branch moves i itself, by two units for a surrogate pair.
  for (size_t i = 0; i < units.size();) {
    if (units[i] < 0x80) {
      out.bytes_.push_back(static_cast<char>(units[i++]));
    } else {
      // A lone surrogate of either kind becomes U+FFFD in appendCodePoint.
      out.appendCodePoint(nextCodePoint(units, &i));
    }
  }
  return out;
}

void String8::append(const char* text) {
  if (text != nullptr) bytes_.append(text);
}

void String8::append(const char* text, size_t length) {
  if (text != nullptr) bytes_.append(text, length);
}

// Picks the shortest form by range, then spreads the bits six at a time from the right: 0x20AC
// splits into 0x2, 0x02 and 0x2C, giving E2 82 AC.
void String8::appendCodePoint(char32_t codePoint) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch and four bytes are
  // enough for any input.
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
    codePoint = REPLACEMENT;
  }
  char bytes[4];
  size_t length;
  if (codePoint < 0x80) {
    bytes[0] = static_cast<char>(codePoint);
    length = 1;
  } else if (codePoint < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (codePoint >> 6));
    bytes[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
    length = 2;
  } else if (codePoint < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (codePoint >> 12));
    bytes[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
    length = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    bytes[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    length = 4;
  }
  bytes_.append(bytes, length);
}

}  // namespace ipcpoke
