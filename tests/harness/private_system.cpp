#include "harness/private_system.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "ipcpoke/manager_session.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "harness/text_file.h"
#include "support/manager_process.h"
#include "support/readiness_notice.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {

const char* toolBinary() { return IPCPOKE_TOOL_BINARY; }
const char* managerBinary() { return support::managerBinary(); }
const char* demoBinary() { return IPCPOKE_DEMO_BINARY; }
const char* fixtureBinary() { return IPCPOKE_FIXTURE_BINARY; }

// mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards. On
// failure directory_ stays empty, and startManager(), logs() and the destructor check for that.
PrivateSystem::PrivateSystem() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ipcpoke-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  directory_ = pattern;
  socketPath_ = directory_ + "/manager.sock";
}

// Clearing services_ runs the ChildProcess destructors, which kill and reap. The logs are printed
// after the processes have been stopped, so their last lines are included, and before remove_all
// deletes them.
PrivateSystem::~PrivateSystem() {
  services_.clear();
  if (manager_) manager_->stop(SIGTERM, STARTUP_DEADLINE_MS);
  manager_.reset();
  if (::testing::Test::HasFailure()) std::cerr << logs();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

// childEnvironment() strips inherited IPCPOKE_ variables and then appends this list, so the socket
// path given here is the one that reaches the process.
std::vector<std::string> PrivateSystem::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"IPCPOKE_MANAGER_SOCKET=" + socketPath_};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The counter keeps a restarted program from appending to its earlier log: starting sh twice as
// the first two processes gives 0-sh.log and 1-sh.log. It also shows the order of starts.
std::string PrivateSystem::nextLogPath(const std::string& stem) {
  return directory_ + "/" + std::to_string(logCount_++) + "-" + stem + ".log";
}

::testing::AssertionResult PrivateSystem::startBackground(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          std::unique_ptr<ChildProcess>* child) {
  // Once the spawn has worked, *child is set even if the wait for readiness then fails, so the
  // caller decides whether to keep or drop the process.
  const std::string stem = std::filesystem::path(path).filename().string();
  SpawnRequest request;
  request.path = path;
  request.args = args;
  request.capture = Capture::LOG_FILE;
  request.logPath = nextLogPath(stem);
  // Each start gets a readiness socket of its own, so a notice cannot come from anyone else.
  support::ReadinessNotice notice(request.logPath.substr(0, request.logPath.size() - 4) + ".ready");
  // The socket's path is the log path with its 4-character ".log" cut off, so 0-sh.log goes with
  // 0-sh.ready. The notice is made before the spawn because its assignment has to be in the
  // child's environment.
  if (!notice.valid()) {
    return ::testing::AssertionFailure() << "cannot make a readiness socket at " << notice.name();
  }
  request.env = environment({notice.assignment()});
  std::string error;
  *child = ChildProcess::start(request, &error);
  if (!*child) return ::testing::AssertionFailure() << error;
  // Passing the exit descriptor lets the wait notice a child that ends without ever sending its
  // notice.
  switch (notice.await((*child)->exitFd(), STARTUP_DEADLINE_MS)) {
    case support::Readiness::READY:
      return ::testing::AssertionSuccess();
    // ended() shows a status only after the child has been reaped, and waitForEnd() does that.
    // Without it the message would describe a default result.
    case support::Readiness::ENDED:
      (*child)->waitForEnd(STARTUP_DEADLINE_MS);
      return ::testing::AssertionFailure()
             << stem << " ended before it was ready (" << (*child)->ended().describe() << ")";
    case support::Readiness::BROKEN:
      return ::testing::AssertionFailure() << "cannot wait on the readiness socket of " << stem;
    case support::Readiness::TIMED_OUT:
      break;
  }
  // Without a process descriptor an early end shows only here, as a time-out.
  return ::testing::AssertionFailure()
         << stem << " never said it was ready within " << STARTUP_DEADLINE_MS << " ms";
}

::testing::AssertionResult PrivateSystem::startManager(bool socketFlag,
                                                       const std::vector<std::string>& extraArgs) {
  if (directory_.empty()) return ::testing::AssertionFailure() << "no private directory";
  if (manager_) return ::testing::AssertionFailure() << "a manager is already running";
  std::vector<std::string> args;
  if (socketFlag) args = {"--socket", socketPath_};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // The manager says it is ready once its socket takes connections.
  ::testing::AssertionResult started = startBackground(managerBinary(), args, &manager_);
  if (!started) manager_.reset();
  return started;
}

// Resetting manager_ allows a new manager on the same socket path, as restart tests need. With no
// manager running, the answer is a default result: not exited, status -1, signal 0.
ProcessResult PrivateSystem::stopManager(int sig) {
  if (!manager_) return ProcessResult();
  ProcessResult ended = manager_->stop(sig, STARTUP_DEADLINE_MS);
  manager_.reset();
  return ended;
}

::testing::AssertionResult PrivateSystem::startFixture(const std::vector<std::string>& services) {
  std::vector<std::string> args;
  std::vector<std::string> names;
  for (const std::string& service : services) {
    args.push_back("--service");
    args.push_back(service);
    // For "a.b=IFoo:slow" the name is "a.b". Without an '=' find() gives npos, and the whole entry
    // is the name.
    std::string name = service.substr(0, service.find('='));
    // Names holding a literal backslash-u are left out of the list, which startService() uses just
    // for its failure message; the fixture still receives them in args.
    if (name.find("\\u") == std::string::npos) names.push_back(name);
  }
  return startService(fixtureBinary(), args, names);
}

::testing::AssertionResult PrivateSystem::startDemo(const std::vector<std::string>& args,
                                                    const std::vector<std::string>& names) {
  return startService(demoBinary(), args, names);
}

::testing::AssertionResult PrivateSystem::startService(const std::string& path,
                                                       const std::vector<std::string>& args,
                                                       const std::vector<std::string>& names) {
  // A service host says it is ready once every name it was given is registered and it serves.
  std::unique_ptr<ChildProcess> child;
  ::testing::AssertionResult started = startBackground(path, args, &child);
  // A service that started but never became ready is kept too: it counts in serviceCount() and is
  // killed with the others at teardown. `child` is null only when no process was spawned.
  if (child) services_.push_back(std::move(child));
  if (!started) {
    started << "; it was to register";
    for (const std::string& name : names) started << " \"" << name << "\"";
  }
  return started;
}

::testing::AssertionResult PrivateSystem::waitForNames(const std::vector<std::string>& names) {
  // The names are converted through c_str(), so each ends at its first null character.
  Vector<String16> wanted;
  for (const std::string& name : names) wanted.add(String16(name.c_str()));
  // One wait that the manager ends when the last name appears; nothing is retried.
  status_t status = waitForServices(socketPath_.c_str(), wanted, STARTUP_DEADLINE_MS);
  if (status == OK) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the names were not all registered within "
                                       << STARTUP_DEADLINE_MS << " ms (status " << status << ")";
}

::testing::AssertionResult PrivateSystem::waitForNameGone(const std::string& name) {
  const String16 gone(name.c_str());
  const int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS;
  auto left = [&] { return static_cast<int>(std::max<int64_t>(0, deadline - monotonicMs())); };
  // Events are asked for before the names are read, so a name that goes after the reading is
  // still heard of; and on a session of their own, since an event may come between a request
  // and its reply on a monitoring one.
  ManagerSession session;
  ManagerSession lister;
  if (session.connect(socketPath_.c_str(), left()) != ManagerReach::REACHED ||
      lister.connect(socketPath_.c_str(), left()) != ManagerReach::REACHED) {
    return ::testing::AssertionFailure() << "cannot reach the manager to watch \"" << name << "\"";
  }
  if (status_t status = session.startMonitor(left()); status != OK) {
    return ::testing::AssertionFailure() << "cannot watch the manager's events (status " << status
                                         << ")";
  }
  for (;;) {
    Vector<String16> names;
    if (status_t status = lister.listNames(&names, left()); status != OK) {
      return ::testing::AssertionFailure() << "cannot list the names (status " << status << ")";
    }
    bool present = false;
    for (size_t i = 0; i < names.size(); ++i) present = present || names[i] == gone;
    if (!present) return ::testing::AssertionSuccess();
    // Any event that can take a name away is a reason to look again.
    ManagerEventRecord event;
    do {
      if (session.nextEvent(&event, left()) != OK) {
        return ::testing::AssertionFailure()
               << "\"" << name << "\" stayed registered for " << STARTUP_DEADLINE_MS << " ms";
      }
    } while (event.type != ManagerEventType::NAME_GONE &&
             event.type != ManagerEventType::PEER_DROPPED);
  }
}

::testing::AssertionResult PrivateSystem::waitForMonitors(uint32_t count,
                                                          ChildProcess* program) const {
  uint32_t counted = 0;
  for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS; monotonicMs() < deadline;
       usleep(10000)) {
    if (!program->running()) return ::testing::AssertionFailure() << "the monitor ended";
    ManagerSession session;
    ManagerStatus status;
    if (session.connect(socketPath_.c_str(), STARTUP_DEADLINE_MS) == ManagerReach::REACHED &&
        session.queryStatus(&status, STARTUP_DEADLINE_MS) == OK) {
      counted = status.monitors;
      if (counted == count) return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "the manager counts " << counted << " monitors, not "
                                       << count;
}

// The run is finished before this returns and is not stored, so it needs no teardown and leaves no
// log file; its output is in the result.
ProcessResult PrivateSystem::runTool(const std::vector<std::string>& args, Capture capture,
                                     const std::vector<std::string>& extraEnv) const {
  SpawnRequest request;
  request.path = toolBinary();
  // The option scanner names the program by argv[0] in its own diagnostic.
  request.name = "ipcpoke";
  request.args = args;
  request.env = environment(extraEnv);
  request.capture = capture;
  return runProcess(request, RUN_DEADLINE_MS);
}

// Unlike runTool(), this leaves `name` empty, so argv[0] is the full path, and the streams are
// captured separately.
ProcessResult PrivateSystem::runProgram(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& extraEnv) const {
  SpawnRequest request;
  request.path = path;
  request.args = args;
  request.env = environment(extraEnv);
  return runProcess(request, RUN_DEADLINE_MS);
}

std::string PrivateSystem::logs() const {
  std::string text;
  if (directory_.empty()) return text;
  std::error_code ignored;
  // Directory order is unspecified, so the number at the start of each heading is what tells which
  // process started first. If the directory cannot be opened, the error code makes the loop run
  // zero times instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    if (entry.path().extension() != ".log") continue;
    text += "----- " + entry.path().filename().string() + "\n" + readFile(entry.path().string());
  }
  return text;
}

}  // namespace ipcpoke::harness
