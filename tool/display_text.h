// toDisplayText: a text that came from the manager or a service (a service or interface name),
// made safe to print as one piece of a line.
//
// Every code point is written as UTF-8, except that a zero unit gives nothing and each control
// character (U+0001..U+001F, U+007F and U+0080..U+009F) gives `\x` and two lowercase hex digits,
// so no such text can end a line, start a fake one or drive a terminal. A surrogate pair gives
// its code point and a lone surrogate U+FFFD. The result depends on the argument alone.
#ifndef IPCPOKE_TOOL_DISPLAY_TEXT_H_
#define IPCPOKE_TOOL_DISPLAY_TEXT_H_

#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

String8 toDisplayText(const String16& text);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_DISPLAY_TEXT_H_
