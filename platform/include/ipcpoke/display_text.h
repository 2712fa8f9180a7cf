// Text that came from the manager, a service or the kernel (a name, an interface name, a reason),
// made safe to print: as a piece of a line of text output, or as a JSON string. Each rule is stated
// here once and every program that prints such text uses it.
//
// Every function depends on its arguments alone.
#ifndef IPCPOKE_DISPLAY_TEXT_H_
#define IPCPOKE_DISPLAY_TEXT_H_

#include <string>
#include <string_view>

#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

// Text output. Every code point is written as UTF-8, except that a zero unit gives nothing and
// each control character (U+0001..U+001F, U+007F and U+0080..U+009F) gives `\x` and two lowercase
// hex digits, so no such text can end a line, start a fake one or drive a terminal. A surrogate
// pair gives its code point and a lone surrogate U+FFFD. Other characters, backslash included, are
// left as they are, so a name printed this way can be typed back.
String8 toDisplayText(const String16& text);

// A JSON string literal, quotes included, valid UTF-8 whatever the units hold: a surrogate pair
// gives its code point and a lone surrogate U+FFFD; quote and backslash are escaped with a
// backslash, line feed and tab as \n and \t, and every other control character (C0, DEL, C1, a
// zero unit included) as \u and four uppercase hex digits.
std::string toJsonString(const String16& text);

// A line of a daemon's log, which must read back to the units it shows: each control character,
// each lone surrogate and the backslash itself give \u and four uppercase hex digits; every other
// code point is written as UTF-8.
std::string toLogText(std::u16string_view text);

}  // namespace ipcpoke

#endif  // IPCPOKE_DISPLAY_TEXT_H_
