// ChildProcess: one program started by the tests, with its output captured or logged, and its end.
//
// A child is started with posix_spawn from an explicit path and argument vector (argv[0] is given
// separately, so a binary can be started under the short name a shell would give it). Its
// environment is the test's own minus every IPCPOKE_* variable, plus the entries the caller adds,
// so nothing from the developer's shell leaks into a run. Standard input is /dev/null. Standard
// output and standard error go, by the caller's choice, to two pipes, to one shared pipe (the
// `2>&1` view, in the order the child wrote), or appended to a log file.
//
// Ownership: a ChildProcess owns its pid and its pipe ends. The destructor kills the child
// (SIGKILL) if it still runs and reaps it, so no test leaves a process behind.
// Thread-safety: none; a ChildProcess belongs to the test thread that started it.
#ifndef IPCPOKE_TESTS_HARNESS_CHILD_PROCESS_H_
#define IPCPOKE_TESTS_HARNESS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

namespace ipcpoke::harness {

enum class Capture {
  SEPARATE,  // stdout and stderr each to its own pipe
  COMBINED,  // both to one pipe, interleaved as written
  LOG_FILE,  // both appended to a file; nothing is read back
};

struct SpawnRequest {
  std::string path;               // the program to execute
  std::string name;               // argv[0]; defaults to `path`
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // extra KEY=VALUE entries, after the inherited ones
  Capture capture = Capture::SEPARATE;
  std::string logPath;  // for Capture::LOG_FILE
};

struct ProcessResult {
  std::string out;      // stdout, or both streams for Capture::COMBINED
  std::string err;      // stderr; empty for Capture::COMBINED
  bool exited = false;  // ended through exit(); `status` is then valid
  int status = -1;      // exit status
  int signal = 0;       // the signal that ended it, when it did not exit
  bool killed = false;  // the harness gave up waiting and killed it
  std::string describe() const;
};

class ChildProcess {
 public:
  // Starts the child. Answers null and fills `error` when the spawn itself fails.
  static std::unique_ptr<ChildProcess> start(const SpawnRequest& request, std::string* error);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads the captured streams to their end and reaps the child. A child still running after
  // `deadlineMs` is killed, so a hung program fails its test instead of hanging the suite.
  ProcessResult finish(int deadlineMs);

  // True while the child has not ended. Reaps it, keeping its status, when it has.
  bool running();
  // The status of a child that has ended (see running()).
  const ProcessResult& ended() const { return result_; }
  // A descriptor that polls readable once the child has ended, to wait on beside others; -1 on a
  // kernel without process descriptors. Owned by the child object.
  int exitFd() const { return exitFd_; }
  // Waits up to `timeoutMs` for the child to end by itself: true when it has (and is reaped).
  bool waitForEnd(int64_t timeoutMs);

  // Sends `sig`; then, unlike the destructor, waits up to `deadlineMs` for the child to end by
  // itself before killing it.
  ProcessResult stop(int sig, int deadlineMs);

 private:
  ChildProcess() = default;
  void reap(int options);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int outFd_ = -1;
  int errFd_ = -1;
  int exitFd_ = -1;
  ProcessResult result_;
};

// Starts a child and finishes it: the common case of running one command to its end.
ProcessResult runProcess(const SpawnRequest& request, int deadlineMs);

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_CHILD_PROCESS_H_
