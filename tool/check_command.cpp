#include <cstring>

#include "commands.h"
#include "ipcpoke/text_output.h"

namespace ipcpoke {

void runCheck(Invocation& invocation) {
  ++invocation.cursor;
  if (invocation.cursor >= invocation.argc) {
    aerr << "ipcpoke: No service specified for check" << endl;
    invocation.result = EXIT_BAD_COMMAND;
    invocation.wantsUsage = true;
    return;
  }
  const char* name = invocation.argv[invocation.cursor];
  sp<IBinder> service = invocation.manager->findService(String16(name));
  aout << "Service ";
  aout.writeText(name, strlen(name));
  aout << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace ipcpoke
