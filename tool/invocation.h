// Invocation: the state of one run of ipcpoke, shared by main and the command it dispatches to.
//
// main builds it, the option scan moves `cursor`, and the command reports back only through
// `result` and `wantsUsage`. `argv` belongs to the process; the intent reader writes terminating
// zeros into it. `manager` is held from the start of main to its end.
//
// Thread-safety: none; the tool runs on one thread.
#ifndef IPCPOKE_TOOL_INVOCATION_H_
#define IPCPOKE_TOOL_INVOCATION_H_

#include "ipcpoke/ref_base.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke {

// Exit statuses.
constexpr int EXIT_OK = 0;
// Wrong command line, no such service to call, or a lookup, transaction or write that failed.
constexpr int EXIT_BAD_COMMAND = 10;
// No service manager could be obtained, or it was lost while a command asked it.
constexpr int EXIT_NO_MANAGER = 20;

struct Invocation {
  Invocation(int count, char** words) : argc(count), argv(words) {}

  int argc;
  char** argv;
  // Index of the next unread word; after the option scan it is the scanner's optind.
  int cursor = 1;
  bool wantsUsage = false;
  int result = EXIT_OK;
  sp<ServiceManager> manager;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_INVOCATION_H_
