// ipcpokectl's commands and the pieces they share: the parsed command line, the exit statuses, and
// the one way of reaching the manager and reporting that it cannot be reached.
#ifndef IPCPOKE_CTL_CTL_H_
#define IPCPOKE_CTL_CTL_H_

#include <string>
#include <vector>

#include "ipcpoke/manager_session.h"

namespace ipcpoke::ctl {

constexpr const char* PROGRAM = "ipcpokectl";

constexpr int EXIT_OK = 0;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_ERROR = 10;
constexpr int EXIT_NO_MANAGER = 20;
// introspect and call: the service publishes no definition.
constexpr int EXIT_NO_DEFINITION = 11;

struct Options {
  std::string command;
  std::vector<std::string> operands;  // the words after the command that are not options
  std::string socketPath;
  bool json = false;
  bool timeoutGiven = false;
  int timeoutMs = -1;  // --timeout; -1 waits for ever
};

// Parses argv. Answers -1 with `options` filled when a command is to run, otherwise the exit
// status, after printing the help, the version or the usage error.
int parseCommandLine(int argc, char** argv, Options* options);

// The text of a reason the manager cannot be reached, for one-line messages.
std::string reachText(ManagerReach reach, int timeoutMs);

// Connects `session`; on failure prints "ipcpokectl: cannot reach the manager at PATH: REASON"
// and answers false.
bool connectOrReport(ManagerSession* session, const std::string& path, int timeoutMs);

// Prints "ipcpokectl: MESSAGE" on standard error.
void reportError(const std::string& message);

// Writes `text` to standard output; false when the output failed (the error is reported).
bool writeOut(const std::string& text);
// Flushes standard output; false when the output failed (the error is reported).
bool flushOut();

int runStatus(const Options& options);
int runNames(const Options& options);
int runList(const Options& options);
int runWait(const Options& options);
int runMonitor(const Options& options);
int runIntrospect(const Options& options);
int runCall(const Options& options);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CTL_H_
