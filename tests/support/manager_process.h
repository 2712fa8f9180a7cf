// ManagerProcess: the real ipcpoke-manager binary, the one this tree built, on a socket in a fresh
// directory of its own, for what only a separate process shows (signals, start-up checks, limits
// of the process, its log) and for benchmarks that measure the daemon itself.
//
// start() spawns it with its standard output and error appended to logPath() and waits for the
// readiness notice it sends on NOTIFY_SOCKET once it listens, so nothing polls the socket. The
// destructor kills a manager still running, reaps it and removes the directory.
//
// runManagerToExit() is for the cases where the manager must refuse to start: it answers how it
// ended and everything it wrote.
//
// Ownership: owns the child process and the directory.
// Thread-safety: none; one thread starts and stops it. Without a `prepare` step the child calls
// only what is safe after fork in a process with threads, so a benchmark may start it from one.
#ifndef IPCPOKE_TESTS_SUPPORT_MANAGER_PROCESS_H_
#define IPCPOKE_TESTS_SUPPORT_MANAGER_PROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace ipcpoke::support {

// The path of the manager binary the tests and benchmarks were built with.
const char* managerBinary();

// The exit code of a waitpid() status, or 128 + the signal that ended the process.
int exitCodeOf(int waitStatus);

class ManagerProcess {
 public:
  ManagerProcess();
  ~ManagerProcess();
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  const std::string& dir() const { return dir_.path(); }
  const std::string& socketPath() const { return socketPath_; }
  std::string logPath() const { return dir() + "/manager.log"; }
  pid_t pid() const { return pid_; }

  // Starts the manager with `args` (by default on socketPath(), with --verbose) and answers true
  // once it said it is ready; false when it ended first or stayed silent past a generous bound.
  // `prepare` runs in the child just before exec. The notice comes on a socket made for this
  // start (see ReadinessNotice): `notifyName`, a path or an abstract "@name", by default a fresh
  // one in dir(). A manager that ends before it is ready is reaped at once.
  bool start(std::vector<std::string> args = {}, std::function<void()> prepare = nullptr,
             std::string notifyName = "");

  // Sends `signal` and answers the exit code once the manager ended; -1 when none runs.
  int stop(int signal = SIGTERM);

  // The text of the log so far.
  std::string log() const;

 private:
  ScratchDirectory dir_{"ipcpoke-manager"};
  std::string socketPath_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

struct ExitResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
};

// Runs the manager with `args` to its end, for the cases where it must exit on its own; one that
// starts instead is killed after a generous bound. `prepare` runs in the child just before exec.
ExitResult runManagerToExit(const std::vector<std::string>& args,
                            std::function<void()> prepare = nullptr);

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_MANAGER_PROCESS_H_
