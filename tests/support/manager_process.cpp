#include "support/manager_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/readiness_notice.h"
#include "wire/unique_fd.h"

extern char** environ;

namespace ipcpoke::support {
namespace {

// Only turns a manager that never starts or never ends into a failure; nothing is measured.
constexpr int WAIT_MS = 20000;

// Forks the manager with `args`; its output goes to `outFd` and `errFd` (kept when -1).
// `environment` is what it gets, with what `prepare` changes in the child.
pid_t spawnManager(const std::vector<std::string>& args, int outFd, int errFd,
                   const std::vector<std::string>& environment,
                   const std::function<void()>& prepare) {
  // Both arrays are built before the fork because the child of a threaded process must not
  // allocate: another thread could have held the heap lock when memory was copied. They point into
  // `args` and `environment`, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(managerBinary()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (outFd >= 0) dup2(outFd, STDOUT_FILENO);
  if (errFd >= 0) dup2(errFd, STDERR_FILENO);
  // A pointer assignment, safe after fork; setenv in `prepare` then copies from it.
  environ = envp.data();
  if (prepare) prepare();
  execv(managerBinary(), argv.data());
  // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit() would
  // run and flush a second time.
  _exit(127);
}

std::vector<std::string> environmentWith(const std::string& entry) {
  std::vector<std::string> environment;
  // The key keeps its '=', so NOTIFY_SOCKET=/x replaces an inherited NOTIFY_SOCKET=/y but leaves
  // NOTIFY_SOCKET_OLD=/y alone.
  std::string key = entry.substr(0, entry.find('=') + 1);
  for (char** each = environ; *each != nullptr; ++each) {
    if (std::strncmp(*each, key.c_str(), key.size()) != 0) environment.emplace_back(*each);
  }
  environment.push_back(entry);
  return environment;
}

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buffer, size_t(n));
  }
  return text;
}

}  // namespace

const char* managerBinary() { return IPCPOKE_MANAGER_BINARY; }

int exitCodeOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// dir_ is declared before socketPath_, so it is already constructed when dir() is read here.
ManagerProcess::ManagerProcess() : socketPath_(dir() + "/manager.sock") {}

ManagerProcess::~ManagerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ManagerProcess::start(std::vector<std::string> args, std::function<void()> prepare,
                           std::string notifyName) {
  if (dir().empty() || pid_ > 0) return false;
  if (notifyName.empty()) notifyName = dir() + "/notify-" + std::to_string(starts_);
  ++starts_;
  // Bound before the fork, so that even a quick child's notice finds the socket; its file goes
  // when start() returns.
  ReadinessNotice notice(notifyName);
  if (!notice.valid()) return false;
  if (args.empty()) args = {"--socket", socketPath_, "--verbose"};
  UniqueFd log(open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log.valid()) return false;
  pid_ = spawnManager(args, log.get(), log.get(), environmentWith(notice.assignment()), prepare);
  if (pid_ < 0) return false;
  // Not reaped yet, so the pid still names the child.
  UniqueFd ended(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  Readiness readiness = notice.await(ended.get(), WAIT_MS);
  // After a time-out the child stays in pid_, to be ended by stop() or the destructor.
  if (readiness == Readiness::ENDED) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  return readiness == Readiness::READY;
}

int ManagerProcess::stop(int signal) {
  // Keeps -1 away from kill() and waitpid(), where it would mean every process that may be
  // signalled and any child.
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int waitStatus = 0;
  while (waitpid(pid_, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return exitCodeOf(waitStatus);
}

std::string ManagerProcess::log() const {
  std::ifstream in(logPath());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ExitResult runManagerToExit(const std::vector<std::string>& args, std::function<void()> prepare) {
  ExitResult result;
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return result;
  }
  std::vector<std::string> environment;
  for (char** each = environ; *each != nullptr; ++each) environment.emplace_back(*each);
  pid_t pid = spawnManager(args, outPipe[1], errPipe[1], environment, prepare);
  close(outPipe[1]);
  close(errPipe[1]);
  // A manager that starts instead of exiting never closes its pipes; stop it rather than hang.
  pollfd watch{errPipe[0], POLLIN, 0};
  if (pid > 0 && poll(&watch, 1, WAIT_MS) == 0) kill(pid, SIGKILL);
  result.err = drain(errPipe[0]);
  result.out = drain(outPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int waitStatus = 0;
  if (pid > 0 && waitpid(pid, &waitStatus, 0) == pid) result.status = exitCodeOf(waitStatus);
  return result;
}

}  // namespace ipcpoke::support
