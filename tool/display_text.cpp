#include "display_text.h"

namespace ipcpoke {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// C0 controls, DEL and C1 controls: each one a single UTF-16 unit.
bool isControl(char16_t unit) { return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F); }

void appendEscaped(String8* display, char16_t unit) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', HEX_DIGITS[unit >> 4], HEX_DIGITS[unit & 0xF]};
  display->append(escaped, sizeof(escaped));
}

}  // namespace

String8 toDisplayText(const String16& text) {
  String8 display;
  const size_t count = text.size();
  for (size_t i = 0; i < count; ++i) {
    const char16_t unit = text[i];
    if (unit == 0) continue;
    if (isControl(unit)) {
      appendEscaped(&display, unit);
    } else if (unit < 0x80) {
      display.append(static_cast<char>(unit));
    } else if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(text[i + 1])) {
      const char16_t low = text[++i];
      display.appendCodePoint(0x10000 + ((char32_t(unit) - 0xD800) << 10) +
                              (char32_t(low) - 0xDC00));
    } else {
      // appendCodePoint turns a lone surrogate into U+FFFD.
      display.appendCodePoint(unit);
    }
  }
  return display;
}

}  // namespace ipcpoke
