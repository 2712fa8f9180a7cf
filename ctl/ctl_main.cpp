// ipcpokectl: the service manager's status, its names with their owners, waiting for names, and a
// live view of the manager's events.
#include <signal.h>

#include "command_table.h"
#include "ctl.h"

using namespace ipcpoke::ctl;

int main(int argc, char** argv) {
  // A closed pipe is reported as a failed write, with a message and status 10.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  int status = parseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  // parseCommandLine has refused every name the table does not hold.
  return findCommand(options.command)->run(options);
}
