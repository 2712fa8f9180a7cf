/*
 * Reads the UTF-16 text one code point at a time and appends each to a local String8 as nothing, a
 * hex escape, a plain byte or encoded UTF-8.
 */
#include "display_text.h"

namespace ipcpoke {

namespace {

// C0 controls, DEL and C1 controls.
bool isControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

// Needs `unit` to be at most 0xFF, which isControl ensures; 0x1B picks the digits 1 and b.
void appendEscaped(String8* display, char32_t unit) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', HEX_DIGITS[unit >> 4], HEX_DIGITS[unit & 0xF]};
  display->append(escaped, sizeof(escaped));
}

}  // namespace

String8 toDisplayText(const String16& text) {
  String8 display;
  const std::u16string_view units = text.view();
  for (size_t i = 0; i < units.size();) {
    // Moves `i` past what it read, so the loop has no increment of its own.
    const char32_t point = nextCodePoint(units, &i);
    if (point == 0) continue;
    if (isControl(point)) {
      appendEscaped(&display, point);
    } else if (point < 0x80) {
      display.append(static_cast<char>(point));
    } else {
      // appendCodePoint turns a lone surrogate into U+FFFD.
      display.appendCodePoint(point);
    }
  }
  return display;
}

}  // namespace ipcpoke
