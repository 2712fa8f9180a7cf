// The three commands. Each starts with `cursor` on its own command word, writes its own output,
// and reports back only by setting `result` and `wantsUsage`.
#ifndef IPCPOKE_TOOL_COMMANDS_H_
#define IPCPOKE_TOOL_COMMANDS_H_

#include "invocation.h"

namespace ipcpoke {

// check SERVICE: one line telling whether SERVICE is registered.
void runCheck(Invocation& invocation);
// list: every registered name with the interface name its service reports.
void runList(Invocation& invocation);
// call SERVICE CODE [ARGUMENT ...]: one transaction built from the words, and its reply.
void runCall(Invocation& invocation);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_COMMANDS_H_
