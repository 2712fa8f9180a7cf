// Text for ipcpokectl's output: names and texts from the manager and from services turned into
// UTF-8 that is safe on a terminal, and into JSON strings.
//
// Every function depends on its arguments alone.
#ifndef IPCPOKE_CTL_CTL_TEXT_H_
#define IPCPOKE_CTL_CTL_TEXT_H_

#include <string>

#include "ipcpoke/string16.h"

namespace ipcpoke::ctl {

// UTF-8 for a line of text output: a surrogate pair as its code point, a lone surrogate as
// U+FFFD, and every control character (C0, DEL, C1) as \uXXXX, so no text can move the cursor,
// end a line or forge another. Other characters, backslash included, are left as they are, so a
// name printed this way can be typed back.
std::string displayText(const String16& text);

// A JSON string literal, quotes included: valid UTF-8 whatever the units hold, a lone surrogate
// as U+FFFD, and the characters JSON requires escaped (quote, backslash, C0) escaped, with DEL
// and C1 escaped too.
std::string jsonString(const String16& text);
std::string jsonString(const std::string& utf8);

// A command name as the kernel keeps it (bytes, carried as units 0..255) read as UTF-8, with
// bytes that do not form UTF-8 as U+FFFD.
String16 commandText(const String16& bytes);

// How many columns `utf8` takes, counting one per code point.
size_t displayWidth(const std::string& utf8);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CTL_TEXT_H_
