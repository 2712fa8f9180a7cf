#include <cstring>

#include "commands.h"
#include "ipcpoke/text_output.h"
#include "request_failure.h"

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
  RequestStatus lookup;
  sp<IBinder> service = invocation.manager->findService(String16(name), &lookup);
  // Only a name the manager says is not registered is "not found"; a probe must be able to tell
  // that from a lookup that failed.
  if (lookup.managerFailed) {
    reportLostManager(invocation, lookup.status);
    return;
  }
  if (service == nullptr && lookup.status != NAME_NOT_FOUND) {
    reportFailedLookup(invocation, name, strlen(name), lookup.status);
    return;
  }
  aout << "Service ";
  aout.writeText(name, strlen(name));
  aout << (service != nullptr ? ": found" : ": not found") << endl;
}

}  // namespace ipcpoke
