// ipcpokectl's commands and the pieces they share: the parsed command line, the exit statuses, and
// the one way of reaching the manager and reporting that it cannot be reached.
#ifndef IPCPOKE_CTL_CTL_H_
#define IPCPOKE_CTL_CTL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "ipcpoke/call_watch.h"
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
  bool activatable = false;  // list --activatable
  bool timeoutGiven = false;
  int timeoutMs = -1;  // --timeout; -1 waits for ever
  bool gone = false;   // wait --gone
  bool calls = false;          // monitor --calls: the operands are the services to watch
  std::string outputPath;      // capture -w FILE; empty for standard output
  bool snaplenGiven = false;
  uint32_t snaplen = 0;        // capture --snaplen BYTES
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

// A signalfd for SIGINT and SIGTERM, which it blocks, above the standard streams; -1, reported,
// when there is none.
int openStopSignals();
// Watches the calls of the services `options` names with `snaplen` bytes of payload: -1 when
// `watch` is open, otherwise the exit status, after the one line that says why.
int startCallWatch(const Options& options, ManagerSession* session, uint32_t snaplen,
                   CallWatch* watch);
// Texts read from the manager's connection and from a call watch in one wake-up, to be shown in
// the order they happened: a call's record and an event come on two sockets.
class TimedLines {
 public:
  void add(int64_t seconds, int32_t nanoseconds, std::string text);
  // The texts by time, those of one time in the order added; empties the list.
  std::vector<std::string> inOrder();

 private:
  struct Entry {
    int64_t timeNs;
    std::string text;
  };
  std::vector<Entry> entries_;
};

// Sleeps CALL_WATCH_PAUSE_MS after a batch of calls was read, so that the hosts' records of the
// next moment wait in the socket instead of each waking this process.
void pauseAfterCalls();
class CallDecoder;
// One wait of a watch: for a stop signal on `stopFd`, the manager's events on `session`, the
// calls of `watch` when it is open, and the answers `decoder` waits for, until the decoder's next
// deadline. False when the wait was cut short; otherwise `*stopping` says whether a stop signal
// came.
bool waitForWatched(int stopFd, const ManagerSession& session, const CallWatch& watch,
                    const CallDecoder& decoder, bool* stopping);
// Hands every call `watch` holds to `decoder`; answers whether there was one. `dropped`, when
// given, gains the records the hosts dropped before them.
bool takeCalls(CallWatch* watch, CallDecoder* decoder, unsigned long long* dropped = nullptr);
// "2024-05-01T12:00:00.000250+0200": a time of an event or a call, in local time.
std::string localTimeText(int64_t seconds, int32_t microseconds);
struct DecodedCall;
// One call as `monitor --calls` shows it: a text line, or a JSON object; a line about the calls
// dropped just before it comes first. No newline at the end. `decoded`, when given, adds the
// arguments and results (call_decoding.h).
std::string formatCall(const CallEvent& call, bool json, const DecodedCall* decoded = nullptr);

int runStatus(const Options& options);
int runNames(const Options& options);
int runList(const Options& options);
int runWait(const Options& options);
int runMonitor(const Options& options);
int runReload(const Options& options);
int runPolicy(const Options& options);
int runCapture(const Options& options);
int runIntrospect(const Options& options);
int runCall(const Options& options);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_CTL_H_
