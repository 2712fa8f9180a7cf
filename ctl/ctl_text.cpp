#include "ctl_text.h"

#include <cstdio>

namespace ipcpoke::ctl {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool isHigh(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool isControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

void appendUtf8(std::string* out, char32_t point) {
  if (point < 0x80) {
    out->push_back(char(point));
  } else if (point < 0x800) {
    out->push_back(char(0xC0 | point >> 6));
    out->push_back(char(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out->push_back(char(0xE0 | point >> 12));
    out->push_back(char(0x80 | (point >> 6 & 0x3F)));
    out->push_back(char(0x80 | (point & 0x3F)));
  } else {
    out->push_back(char(0xF0 | point >> 18));
    out->push_back(char(0x80 | (point >> 12 & 0x3F)));
    out->push_back(char(0x80 | (point >> 6 & 0x3F)));
    out->push_back(char(0x80 | (point & 0x3F)));
  }
}

void appendEscape(std::string* out, char32_t point) {
  char escaped[8];
  std::snprintf(escaped, sizeof(escaped), "\\u%04X", unsigned(point));
  *out += escaped;
}

// Calls `each` with every code point of `text`, a lone surrogate as U+FFFD.
template <typename Each>
void forEachPoint(const String16& text, Each each) {
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (isHigh(unit) && i + 1 < text.size() && isLow(text[i + 1])) {
      each(0x10000 + ((unit - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
      ++i;
    } else if (isHigh(unit) || isLow(unit)) {
      each(REPLACEMENT);
    } else {
      each(unit);
    }
  }
}

}  // namespace

std::string displayText(const String16& text) {
  std::string out;
  out.reserve(text.size());
  forEachPoint(text, [&](char32_t point) {
    if (isControl(point)) {
      appendEscape(&out, point);
    } else {
      appendUtf8(&out, point);
    }
  });
  return out;
}

std::string jsonString(const String16& text) {
  std::string out = "\"";
  forEachPoint(text, [&](char32_t point) {
    switch (point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (isControl(point)) {
          appendEscape(&out, point);
        } else {
          appendUtf8(&out, point);
        }
    }
  });
  out += "\"";
  return out;
}

std::string jsonString(const std::string& utf8) {
  return jsonString(String16(utf8.data(), utf8.size()));
}

String16 commandText(const String16& bytes) {
  static const char32_t MIN_FOR[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  auto byte = [&](size_t at) -> unsigned { return unsigned(bytes[at]) & 0xFF; };
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned lead = byte(i);
    size_t extra;
    char32_t point;
    if (lead < 0x80) {
      extra = 0;
      point = lead;
    } else if ((lead >> 5) == 0x6) {
      extra = 1;
      point = lead & 0x1F;
    } else if ((lead >> 4) == 0xE) {
      extra = 2;
      point = lead & 0x0F;
    } else if ((lead >> 3) == 0x1E) {
      extra = 3;
      point = lead & 0x07;
    } else {
      extra = 4;  // a continuation byte or 0xF8..0xFF: not a lead byte
      point = 0;
    }
    bool valid = extra < 4 && i + extra < bytes.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      point = point << 6 | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if (valid && (point < MIN_FOR[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(char16_t(REPLACEMENT));
      ++i;
      continue;
    }
    if (point >= 0x10000) {
      out.push_back(char16_t(0xD800 + ((point - 0x10000) >> 10)));
      out.push_back(char16_t(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      out.push_back(char16_t(point));
    }
    i += extra + 1;
  }
  return String16(out.data(), out.size());
}

size_t displayWidth(const std::string& utf8) {
  size_t width = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace ipcpoke::ctl
