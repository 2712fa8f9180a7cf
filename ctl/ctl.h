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

struct Options {
  std::string command;
  std::vector<std::string> operands;  // the words after the command that are not options
  std::string socketPath;
  bool json = false;
  bool activatable = false;  // list --activatable
  bool timeoutGiven = false;
  int timeoutMs = -1;  // --timeout; -1 waits for ever
  bool gone = false;   // wait --gone
};

// Parses argv. Answers -1 with `options` filled when a command is to run, otherwise the exit
// status, after printing the help, the version or the usage error.
int parseCommandLine(int argc, char** argv, Options* options);

// The text of a reason the manager cannot be reached, for one-line messages.
std::string reachText(ManagerReach reach, int timeoutMs);

// Why a request on a fresh connection got no answer. A manager that closed the connection
// unanswered refused it: one private to another uid closes every other uid's connections at once.
std::string unansweredText(status_t status, int timeoutMs);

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
int runReload(const Options& options);
int runPolicy(const Options& options);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CTL_H_
