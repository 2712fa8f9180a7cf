#include "display_text.h"

namespace ipcpoke {

namespace {

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

String8 toDisplayText(const String16& text) {
  String8 display;
  const size_t count = text.size();
  for (size_t i = 0; i < count; ++i) {
    const char16_t unit = text[i];
    if (unit == 0) continue;
    if (unit < 0x80) {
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
