// How the manager's log shows a name that a peer chose: as UTF-8, with every character that could
// forge or garble a line escaped, and cut short when long.
//
// Thread-safety: a pure function.
#ifndef IPCPOKE_MANAGER_DISPLAY_NAME_H_
#define IPCPOKE_MANAGER_DISPLAY_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ipcpoke {

// The most of a name a log line shows, in UTF-16 units; a peer's names of 1,024 control
// characters would otherwise take six kilobytes of log each.
constexpr size_t MAX_LOGGED_NAME_UNITS = 64;

// C0 and C1 controls, DEL, unpaired surrogates and the backslash become "\uXXXX"; past
// MAX_LOGGED_NAME_UNITS units the rest is "... (N units)", N being the whole length.
std::string displayName(std::u16string_view name);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_DISPLAY_NAME_H_
