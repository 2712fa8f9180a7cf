/*
 * Writes the failure messages to aerr and ranks the exit statuses, so that 10 never replaces 20.
 */
#include "request_failure.h"

#include "ipcpoke/string8.h"
#include "ipcpoke/text_output.h"

namespace ipcpoke {

// Assigns without a check, so 20 replaces a 10 left by an earlier failed lookup in runList.
void reportLostManager(Invocation& invocation, status_t status) {
  aerr << "ipcpoke: Lost the service manager: " << statusToString(status) << endl;
  invocation.result = EXIT_NO_MANAGER;
}

void reportFailedLookup(Invocation& invocation, const char* name, size_t length, status_t status) {
  aerr << "ipcpoke: Lookup of ";
  aerr.writeText(name, length);
  aerr << " failed: " << statusToString(status) << endl;
  if (invocation.result != EXIT_NO_MANAGER) invocation.result = EXIT_BAD_COMMAND;
}

}  // namespace ipcpoke
