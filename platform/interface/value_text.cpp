#include "interface/value_text.h"

#include <charconv>
#include <cmath>

#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

bool decodeUtf8(std::string_view utf8, std::u16string* units) {
  units->clear();
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2
                                  : byte >= 0xE0 && byte <= 0xEF   ? 3
                                  : byte >= 0xF0 && byte <= 0xF4   ? 4
                                                                   : 0;
    if (length == 0 || i + length > utf8.size()) return false;
    char32_t point = length == 1 ? byte : byte & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(utf8[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < SMALLEST[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    if (point >= 0x10000) {
      units->push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      units->push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    } else {
      units->push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return true;
}

namespace {

// The argument words' escape: \u and four lowercase hex digits, which reads back as the same
// unit, a lone surrogate included (display text would have to replace it).
void appendEscape(char32_t unit, String8* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  out->append("\\u", 2);
  for (int shift = 12; shift >= 0; shift -= 4) out->append(HEX[(unit >> shift) & 0xF]);
}

}  // namespace

std::string quoteUnits(std::u16string_view units) {
  String8 out;
  out.append('"');
  for (size_t i = 0; i < units.size();) {
    const char32_t point = nextCodePoint(units, &i);
    if (point == '"' || point == '\\') {
      out.append('\\');
      out.append(static_cast<char>(point));
    } else if (point < 0x20 || (point >= 0x7F && point <= 0x9F) ||
               (point >= 0xD800 && point <= 0xDFFF)) {
      appendEscape(point, &out);
    } else {
      out.appendCodePoint(point);
    }
  }
  out.append('"');
  return std::string(out.view());
}

std::string formatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  auto [end, failure] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  if (failure != std::errc()) return "NaN";
  return std::string(buffer, end);
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    out += HEX[byte >> 4];
    out += HEX[byte & 0xF];
  }
  return out;
}

bool parseHexBytes(std::string_view text, std::vector<uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
  };
  bytes->clear();
  bytes->reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

}  // namespace ipcpoke
