#include "ipcpoke/display_text.h"

namespace ipcpoke {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// C0 controls, DEL and C1 controls.
bool isControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }
bool isSurrogate(char32_t point) { return point >= 0xD800 && point <= 0xDFFF; }

void appendDisplayEscape(String8* display, char32_t unit) {
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  const char escaped[4] = {'\\', 'x', HEX_DIGITS[unit >> 4], HEX_DIGITS[unit & 0xF]};
  display->append(escaped, sizeof(escaped));
}

// \u and four uppercase hex digits, for any unit up to U+FFFF.
void appendUnitEscape(String8* out, char32_t unit) {
  static constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  const char escaped[6] = {'\\', 'u', HEX_DIGITS[(unit >> 12) & 0xF], HEX_DIGITS[(unit >> 8) & 0xF],
                           HEX_DIGITS[(unit >> 4) & 0xF], HEX_DIGITS[unit & 0xF]};
  out->append(escaped, sizeof(escaped));
}

}  // namespace

String8 toDisplayText(const String16& text) {
  String8 display;
  const std::u16string_view units = text.view();
  for (size_t i = 0; i < units.size();) {
    const char32_t point = nextCodePoint(units, &i);
    if (point == 0) continue;
    if (isControl(point)) {
      appendDisplayEscape(&display, point);
    } else if (point < 0x80) {
      display.append(static_cast<char>(point));
    } else {
      // appendCodePoint turns a lone surrogate into U+FFFD.
      display.appendCodePoint(point);
    }
  }
  return display;
}

std::string toJsonString(const String16& text) {
  String8 json;
  json.append('"');
  const std::u16string_view units = text.view();
  for (size_t i = 0; i < units.size();) {
    const char32_t point = nextCodePoint(units, &i);
    switch (point) {
      case '"': json.append("\\\"", 2); break;
      case '\\': json.append("\\\\", 2); break;
      case '\n': json.append("\\n", 2); break;
      case '\t': json.append("\\t", 2); break;
      default:
        if (isControl(point)) {
          appendUnitEscape(&json, point);
        } else if (point < 0x80) {
          json.append(static_cast<char>(point));
        } else {
          json.appendCodePoint(isSurrogate(point) ? REPLACEMENT : point);
        }
    }
  }
  json.append('"');
  return std::string(json.view());
}

std::string toLogText(std::u16string_view units) {
  String8 log;
  for (size_t i = 0; i < units.size();) {
    const char32_t point = nextCodePoint(units, &i);
    if (isControl(point) || isSurrogate(point) || point == '\\') {
      appendUnitEscape(&log, point);
    } else {
      log.appendCodePoint(point);
    }
  }
  return std::string(log.view());
}

}  // namespace ipcpoke
