#include "ctl_text.h"

#include "ipcpoke/display_text.h"
#include "ipcpoke/string8.h"

namespace ipcpoke::ctl {

std::string displayText(const String16& text) { return std::string(toDisplayText(text).view()); }

std::string jsonString(const String16& text) { return toJsonString(text); }

std::string jsonString(const std::string& utf8) {
  return toJsonString(String16(utf8.data(), utf8.size()));
}

String16 commandText(const String16& bytes) {
  std::string utf8;
  utf8.reserve(bytes.size());
  for (char16_t unit : bytes.view()) utf8.push_back(static_cast<char>(unit & 0xFF));
  return String16(utf8.data(), utf8.size());
}

size_t displayWidth(const std::string& utf8) {
  size_t width = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes are skipped, so each code point counts as one column: C3 A9 adds 1.
    if ((c & 0xC0) != 0x80) ++width;
  }
  return width;
}

}  // namespace ipcpoke::ctl
