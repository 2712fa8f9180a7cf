// ipcpoke: list the services of the local IPC system, check for one, or call one.
//
// main owns the run: it obtains the service manager, scans the options, hands the invocation to at
// most one command, adds the usage text when asked, and returns the exit status through one exit
// path that releases the manager and then makes sure standard output arrived.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "invocation.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/text_output.h"
#include "usage.h"

using namespace ipcpoke;

namespace {

// The leading '+' keeps the scan strictly POSIX: it stops at the first word that is not an
// option and never reorders argv, so everything after the command word reaches the command.
constexpr char OPTION_LETTERS[] = "+h?";

void scanOptions(Invocation& invocation) {
  int option;
  while ((option = getopt(invocation.argc, invocation.argv, OPTION_LETTERS)) != -1) {
    // 'h', and '?' for "-?" as well as for any letter the scanner does not know (it has already
    // printed its own diagnostic for those).
    (void)option;
    invocation.wantsUsage = true;
  }
  invocation.cursor = optind;
}

void dispatch(Invocation& invocation) {
  if (invocation.manager == nullptr) {
    aerr << "ipcpoke: Unable to get default service manager!" << endl;
    invocation.result = EXIT_NO_MANAGER;
    return;
  }
  scanOptions(invocation);
  if (invocation.cursor >= invocation.argc || invocation.wantsUsage) {
    writeUsage(aout);
    return;
  }
  const char* command = invocation.argv[invocation.cursor];
  if (strcmp(command, "check") == 0) {
    runCheck(invocation);
  } else if (strcmp(command, "list") == 0) {
    runList(invocation);
  } else if (strcmp(command, "call") == 0) {
    runCall(invocation);
  } else {
    aerr << "ipcpoke: Unknown command " << command << endl;
    invocation.result = EXIT_BAD_COMMAND;
    writeUsage(aout);
    return;
  }
  if (invocation.wantsUsage) writeUsage(aout);
}

// Output that did not arrive must not pass for success. A broken pipe never gets here: SIGPIPE
// ends the process first, as `| head` expects.
void checkOutputWritten(Invocation& invocation) {
  aout.flush();
  const int error = aout.writeError();
  if (error == 0) return;
  aerr << "ipcpoke: Failed to write standard output: " << strerror(error) << endl;
  if (invocation.result != EXIT_NO_MANAGER) invocation.result = EXIT_BAD_COMMAND;
}

}  // namespace

int main(int argc, char** argv) {
  Invocation invocation(argc, argv);
  invocation.manager = defaultServiceManager();
  fflush(stdout);
  dispatch(invocation);
  invocation.manager.clear();
  checkOutputWritten(invocation);
  return invocation.result;
}
