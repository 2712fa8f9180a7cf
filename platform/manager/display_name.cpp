/*
 * Turns UTF-16 into UTF-8 for a log line by decoding code points, escaping or appending each, then
 * noting the full length if cut.
 */
#include "manager/display_name.h"

#include <algorithm>
#include <cstdio>

#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

std::string displayName(std::u16string_view name) {
  String8 out;
  size_t shown = std::min(name.size(), MAX_LOGGED_NAME_UNITS);
  for (size_t i = 0; i < shown;) {
    char32_t point = nextCodePoint(name, &i);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0xD800 && point <= 0xDFFF) ||
        point == '\\') {
      // Escaped points never exceed 0xDFFF, so four digits suffice: six characters and the
      // terminator fit in eight bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04X", unsigned(point));
      out.append(escaped);
    } else {
      out.appendCodePoint(point);
    }
  }
  std::string text(out.view());
  if (shown < name.size()) text += "... (" + std::to_string(name.size()) + " units)";
  return text;
}

}  // namespace ipcpoke
