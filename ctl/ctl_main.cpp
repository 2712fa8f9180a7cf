// ipcpokectl: the service manager's status, its names with their owners, waiting for names, and a
// live view of the manager's events.
#include <signal.h>

#include "ctl.h"

using namespace ipcpoke::ctl;

int main(int argc, char** argv) {
  // A closed pipe is reported as a failed write, with a message and status 10.
  signal(SIGPIPE, SIG_IGN);
  Options options;
  int status = parseCommandLine(argc, argv, &options);
  if (status >= 0) return status;
  if (options.command == "status") return runStatus(options);
  if (options.command == "names") return runNames(options);
  if (options.command == "list") return runList(options);
  if (options.command == "wait") return runWait(options);
  if (options.command == "reload") return runReload(options);
  if (options.command == "policy") return runPolicy(options);
  if (options.command == "capture") return runCapture(options);
  if (options.command == "introspect") return runIntrospect(options);
  if (options.command == "call") return runCall(options);
  return runMonitor(options);
}
