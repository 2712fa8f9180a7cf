#include "harness/private_system.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "wire/socket_io.h"

namespace ipcpoke::harness {
namespace {

bool acceptsConnections(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const char* toolBinary() { return IPCPOKE_TOOL_BINARY; }
const char* managerBinary() { return IPCPOKE_MANAGER_BINARY; }
const char* demoBinary() { return IPCPOKE_DEMO_BINARY; }
const char* fixtureBinary() { return IPCPOKE_FIXTURE_BINARY; }

PrivateSystem::PrivateSystem() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ipcpoke-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    return;
  }
  directory_ = pattern;
  socketPath_ = directory_ + "/manager.sock";
}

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

std::vector<std::string> PrivateSystem::environment(const std::vector<std::string>& extra) const {
  std::vector<std::string> env{"IPCPOKE_MANAGER_SOCKET=" + socketPath_};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string PrivateSystem::nextLogPath(const std::string& stem) {
  return directory_ + "/" + std::to_string(logCount_++) + "-" + stem + ".log";
}

::testing::AssertionResult PrivateSystem::startBackground(const std::string& path,
                                                          const std::vector<std::string>& args,
                                                          std::unique_ptr<ChildProcess>* child) {
  SpawnRequest request;
  request.path = path;
  request.args = args;
  request.env = environment();
  request.capture = Capture::LOG_FILE;
  request.logPath = nextLogPath(std::filesystem::path(path).filename().string());
  std::string error;
  *child = ChildProcess::start(request, &error);
  if (!*child) return ::testing::AssertionFailure() << error;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivateSystem::startManager(bool socketFlag) {
  if (directory_.empty()) return ::testing::AssertionFailure() << "no private directory";
  if (manager_) return ::testing::AssertionFailure() << "a manager is already running";
  std::vector<std::string> args;
  if (socketFlag) args = {"--socket", socketPath_};
  ::testing::AssertionResult started = startBackground(managerBinary(), args, &manager_);
  if (!started) return started;
  for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS; monotonicMs() < deadline;
       usleep(5000)) {
    if (!manager_->running()) {
      std::string how = manager_->ended().describe();
      manager_.reset();
      return ::testing::AssertionFailure() << "the manager ended during start-up (" << how << ")";
    }
    if (acceptsConnections(socketPath_)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the manager never accepted a connection on " << socketPath_;
}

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
    std::string name = service.substr(0, service.find('='));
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
  std::unique_ptr<ChildProcess> child;
  ::testing::AssertionResult started = startBackground(path, args, &child);
  if (!started) return started;
  services_.push_back(std::move(child));
  return awaitNames(names, services_.back().get());
}

::testing::AssertionResult PrivateSystem::waitForNames(const std::vector<std::string>& names) {
  return awaitNames(names, nullptr);
}

::testing::AssertionResult PrivateSystem::awaitNames(const std::vector<std::string>& names,
                                                     ChildProcess* starting) {
  for (const std::string& name : names) {
    const std::string found = "Service " + name + ": found\n";
    ProcessResult last;
    for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS;; usleep(10000)) {
      if (starting && !starting->running()) {
        return ::testing::AssertionFailure()
               << "the service process ended while waiting for \"" << name << "\" ("
               << starting->ended().describe() << ")";
      }
      last = runTool({"check", name});
      if (last.exited && last.status == 0 && last.out == found) break;
      if (monotonicMs() >= deadline) {
        return ::testing::AssertionFailure()
               << "\"" << name << "\" was never registered; the last check said: " << last.out
               << last.err << "(" << last.describe() << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult PrivateSystem::waitForNameGone(const std::string& name) {
  const std::string gone = "Service " + name + ": not found\n";
  ProcessResult last;
  for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS; monotonicMs() < deadline;
       usleep(10000)) {
    last = runTool({"check", name});
    if (last.exited && last.status == 0 && last.out == gone) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "\"" << name << "\" stayed registered; the last check said: " << last.out << last.err;
}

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
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ignored)) {
    if (entry.path().extension() != ".log") continue;
    text += "----- " + entry.path().filename().string() + "\n" + readFile(entry.path().string());
  }
  return text;
}

}  // namespace ipcpoke::harness
