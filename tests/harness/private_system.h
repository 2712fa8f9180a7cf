// PrivateSystem: one test's own copy of the whole system: a manager daemon on a socket in a fresh
// temporary directory, the service processes the test starts against it, and runs of the real
// ipcpoke binary pointed at it.
//
// Every process gets IPCPOKE_MANAGER_SOCKET for this system's socket and nothing else of the
// developer's IPCPOKE_* settings, so tests run side by side under `ctest -j` without meeting. A
// background process also gets a NOTIFY_SOCKET of its own and is waited for until it says there
// that it is ready (the same wait as support::ManagerProcess's), so nothing is tried again and
// again until it answers, and one that ends first fails at once.
// Background processes (manager, services) write into log files in the directory; when the test
// has failed, the destructor prints those logs to help find out why.
//
// Ownership: the system owns the directory and every process it started. The destructor kills
// the services, stops the manager, reaps everything and removes the directory.
// Thread-safety: none; one test thread.
#ifndef IPCPOKE_TESTS_HARNESS_PRIVATE_SYSTEM_H_
#define IPCPOKE_TESTS_HARNESS_PRIVATE_SYSTEM_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.h"

namespace ipcpoke::harness {

// Paths of the binaries under test, fixed when the tests are built.
const char* toolBinary();
const char* managerBinary();
const char* demoBinary();
const char* fixtureBinary();

// Generous bounds that only turn a hang into a failure; nothing is measured against them.
constexpr int STARTUP_DEADLINE_MS = 20000;
constexpr int RUN_DEADLINE_MS = 120000;

class PrivateSystem {
 public:
  PrivateSystem();
  ~PrivateSystem();
  PrivateSystem(const PrivateSystem&) = delete;
  PrivateSystem& operator=(const PrivateSystem&) = delete;

  const std::string& directory() const { return directory_; }
  const std::string& socketPath() const { return socketPath_; }
  // IPCPOKE_MANAGER_SOCKET for this system, and `extra` after it.
  std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

  // Starts the manager on socketPath() and waits for its readiness notice, which it sends once
  // the socket takes connections. The path is given with --socket, or, when `socketFlag` is
  // false, only through the environment; `extraArgs` follow.
  ::testing::AssertionResult startManager(bool socketFlag = true,
                                          const std::vector<std::string>& extraArgs = {});
  // Stops the manager with `sig` and answers how it ended.
  ProcessResult stopManager(int sig);
  // Starts ipcpoke-fixture with one "--service" per entry (NAME=INTERFACE[:behaviour]) and waits
  // until it says it is ready, which it does once every NAME is registered.
  ::testing::AssertionResult startFixture(const std::vector<std::string>& services);
  // Starts ipcpoke-demo with `args`, to register `names`, and waits until it says it is ready.
  ::testing::AssertionResult startDemo(const std::vector<std::string>& args,
                                       const std::vector<std::string>& names);
  // Starts any service program built on the service library, to register `names` (named in the
  // failure message), and waits for its readiness notice.
  ::testing::AssertionResult startService(const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& names);
  // Waits, in one request the manager answers when the last of them appears, until every name is
  // registered: for a name registered again after a restart, which sends no second notice.
  ::testing::AssertionResult waitForNames(const std::vector<std::string>& names);
  // Watches the manager's events until the name is no longer registered.
  ::testing::AssertionResult waitForNameGone(const std::string& name);
  // Waits until the manager counts `count` monitors, as it does once a monitoring program's
  // request is taken (every event after that reaches it), while `program` runs.
  ::testing::AssertionResult waitForMonitors(uint32_t count, ChildProcess* program) const;

  // Runs the real ipcpoke, as a shell would (argv[0] "ipcpoke"), to its end.
  ProcessResult runTool(const std::vector<std::string>& args, Capture capture = Capture::SEPARATE,
                        const std::vector<std::string>& extraEnv = {}) const;
  // Runs any program with this system's environment to its end.
  ProcessResult runProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv = {}) const;

  ChildProcess* manager() { return manager_.get(); }
  // The service processes in the order they were started.
  ChildProcess* service(size_t index) { return services_.at(index).get(); }
  size_t serviceCount() const { return services_.size(); }
  // Text of every log file, each under a heading with its name.
  std::string logs() const;

 private:
  ::testing::AssertionResult startBackground(const std::string& path,
                                             const std::vector<std::string>& args,
                                             std::unique_ptr<ChildProcess>* child);
  std::string nextLogPath(const std::string& stem);

  std::string directory_;
  std::string socketPath_;
  std::unique_ptr<ChildProcess> manager_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
  int logCount_ = 0;
};

}  // namespace ipcpoke::harness

#endif  // IPCPOKE_TESTS_HARNESS_PRIVATE_SYSTEM_H_
