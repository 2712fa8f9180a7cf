// toDisplayText: a service or interface name narrowed to 8-bit text for the listing.
//
// Units 0x01..0x7F give their own byte and a zero unit gives nothing. Every other unit is shown as
// UTF-8: a surrogate pair as its code point, any other unit as itself, and a lone surrogate as
// U+FFFD. The result depends on the argument alone.
#ifndef IPCPOKE_TOOL_DISPLAY_TEXT_H_
#define IPCPOKE_TOOL_DISPLAY_TEXT_H_

#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {

String8 toDisplayText(const String16& text);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_DISPLAY_TEXT_H_
