#include "manager/activator.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "ipcpoke/service_manager.h"
#include "manager/display_name.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

constexpr int CHILD_ERROR_FD = 3;
constexpr int EXEC_FAILED_EXIT = 127;
constexpr const char* SERVICE_PATH = "PATH=/usr/local/bin:/usr/bin:/bin";

constexpr size_t CHILD_STACK_BYTES = 64 * 1024;

// What the child does between clone and exec, prepared by the parent.
struct ChildPlan {
  int nullFd;
  int logFd;
  int errorFd;
  bool switchUser;
  const gid_t* groups;
  size_t groupCount;
  gid_t gid;
  uid_t uid;
  const char* program;
  char** argv;
  char** envp;
};

// In the child, which shares the manager's memory: system calls only. The identity is changed
// with raw system calls, since the C library's setuid would try to change every thread of the
// manager, whose bookkeeping the child shares.
[[noreturn]] void failChild(int errorFd, int error) {
  ssize_t ignored = write(errorFd, &error, sizeof(error));
  (void)ignored;
  _exit(EXEC_FAILED_EXIT);
}

int runChild(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  setpgid(0, 0);
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, nullptr);
  if (plan.nullFd < 0 || dup2(plan.nullFd, STDIN_FILENO) < 0 ||
      dup2(plan.logFd, STDOUT_FILENO) < 0 || dup2(plan.logFd, STDERR_FILENO) < 0 ||
      dup2(plan.errorFd, CHILD_ERROR_FD) < 0 || fcntl(CHILD_ERROR_FD, F_SETFD, FD_CLOEXEC) != 0) {
    failChild(plan.errorFd, errno);
  }
  close_range(CHILD_ERROR_FD + 1, ~0U, 0);
  if (plan.switchUser) {
    if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0 ||
        syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0 ||
        syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) {
      failChild(CHILD_ERROR_FD, errno);
    }
  }
  // The manager's working directory is none of the service's business, and would otherwise stay
  // busy (unmountable) for as long as the service runs.
  if (chdir("/") != 0) failChild(CHILD_ERROR_FD, errno);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(plan.program, plan.argv, plan.envp);
  failChild(CHILD_ERROR_FD, errno);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    const char* name = sigabbrev_np(signal);
    return "was killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended";
}

}  // namespace

Activator::Activator(ActivationSettings settings, Report report, const PeerClock& clock)
    : settings_(std::move(settings)),
      report_(std::move(report)),
      clock_(&clock),
      epoll_(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC))) {}

Activator::~Activator() = default;

bool Activator::isStarting(const std::u16string& name) const {
  for (const auto& entry : starts_) {
    if (entry.second.awaited.count(name)) return true;
  }
  return false;
}

status_t Activator::request(const ActivatableService& service, const std::u16string& name) {
  auto running = starts_.find(service.file);
  if (running != starts_.end()) {
    // A name the service let go of while its start is still in progress is awaited again.
    running->second.awaited.insert(name);
    return OK;
  }
  int64_t now = clock_->nowMs();
  auto failed = failures_.find(service.file);
  if (failed != failures_.end() && now - failed->second.atMs < ACTIVATION_RETRY_MS) {
    ActivationReport report;
    report.kind = ActivationReport::FAILED;
    report.name = name;
    report.names = {name};
    report.file = service.file;
    report.status = failed->second.status;
    report.reason = "not started again within a second of its failed start (" +
                    failed->second.reason + ")";
    report_(report);
    return failed->second.status;
  }
  failures_.erase(service.file);
  pid_t pid = 0;
  std::string reason;
  if (!spawn(service, &pid, &reason)) {
    ActivationReport report;
    report.kind = ActivationReport::FAILED;
    report.name = name;
    report.names = {name};
    report.file = service.file;
    report.uid = service.uid;
    report.status = ACTIVATION_FAILED_STATUS;
    report.reason = reason;
    failures_[service.file] = {now, report.status, reason};
    report_(report);
    return report.status;
  }
  Start& start = starts_[service.file];
  start.pid = pid;
  start.uid = service.uid;
  start.dueMs = now + settings_.timeoutMs;
  start.viaSystemd = !service.systemdUnit.empty();
  start.firstName = name;
  start.awaited.insert(service.names.begin(), service.names.end());
  start.awaited.insert(name);
  ActivationReport report;
  report.kind = ActivationReport::STARTED;
  report.name = name;
  report.file = service.file;
  report.pid = pid;
  report.uid = service.uid;
  report.reason = start.viaSystemd ? "systemctl start " + service.systemdUnit : service.exec[0];
  report_(report);
  return OK;
}

bool Activator::spawn(const ActivatableService& service, pid_t* pid, std::string* reason) {
  uid_t ownUid = geteuid();
  bool switchUser = ownUid == 0 && service.hasUser;
  if (service.hasUser && ownUid != 0 && service.uid != ownUid) {
    *reason = "cannot start it as user " + service.user + ": the manager runs as uid " +
              std::to_string(ownUid) + ", not root";
    return false;
  }
  std::vector<std::string> words = service.exec;
  if (!service.systemdUnit.empty()) {
    words = {SYSTEMCTL_PATH, "start", "--no-block", "--", service.systemdUnit};
    switchUser = false;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string socket = std::string(MANAGER_SOCKET_ENV) + "=" + settings_.socketPath;
  std::string path = SERVICE_PATH;
  char* envp[] = {socket.data(), path.data(), nullptr};
  std::vector<gid_t> groups = service.groups;
  if (groups.empty()) groups.push_back(service.gid);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    *reason = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  UniqueFd readEnd(moveAboveStandardStreams(pipeFds[0]));
  UniqueFd writeEnd(moveAboveStandardStreams(pipeFds[1]));
  UniqueFd devNull(moveAboveStandardStreams(open("/dev/null", O_RDONLY | O_CLOEXEC)));
  int logFd = settings_.logFd;
  int errorFd = writeEnd.get();
  int nullFd = devNull.get();
  const char* program = argv[0];
  ChildPlan plan{nullFd, logFd, errorFd, switchUser, groups.data(), groups.size(),
                 service.gid, service.uid, program, argv.data(), envp};
  // The child shares the manager's memory until it executes (the manager waits meanwhile), so a
  // manager holding much memory starts a service as fast as a small one: fork would copy its
  // page tables first.
  std::vector<char> stack(CHILD_STACK_BYTES);
  pid_t child = clone(runChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (child < 0) {
    *reason = std::string("cannot start a process: ") + std::strerror(errno);
    return false;
  }
  writeEnd.reset();
  Process process;
  process.pidfd = UniqueFd(moveAboveStandardStreams(int(syscall(SYS_pidfd_open, child, 0))));
  process.errors = std::move(readEnd);
  process.file = service.file;
  process.program = program;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = uint64_t(child);
  if (!process.pidfd.valid() ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, process.pidfd.get(), &event) != 0) {
    // Without a way to hear of its end, the process cannot be followed: end it now.
    int error = errno;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    *reason = std::string("cannot watch the started process: ") + std::strerror(error);
    return false;
  }
  processes_.emplace(child, std::move(process));
  *pid = child;
  return true;
}

void Activator::fail(const std::string& file, status_t status, const std::string& reason) {
  auto found = starts_.find(file);
  if (found == starts_.end()) return;
  Start start = std::move(found->second);
  starts_.erase(found);
  failures_[file] = {clock_->nowMs(), status, reason};
  ActivationReport report;
  report.kind = ActivationReport::FAILED;
  report.name = start.firstName;
  report.names.assign(start.awaited.begin(), start.awaited.end());
  report.file = file;
  report.pid = start.pid;
  report.uid = start.uid;
  report.status = status;
  report.reason = reason;
  report_(report);
}

void Activator::nameRegistered(const std::u16string& name) {
  for (auto it = starts_.begin(); it != starts_.end(); ++it) {
    Start& start = it->second;
    if (start.awaited.erase(name) == 0) continue;
    if (!start.succeeded) {
      start.succeeded = true;
      ActivationReport report;
      report.kind = ActivationReport::SUCCEEDED;
      report.name = name;
      report.file = it->first;
      report.pid = start.pid;
      report.uid = start.uid;
      report_(report);
    }
    if (start.awaited.empty()) starts_.erase(it);
    return;
  }
}

void Activator::processExits() {
  epoll_event events[16];
  int count = epoll_wait(epoll_.get(), events, 16, 0);
  for (int i = 0; i < count; ++i) {
    pid_t pid = pid_t(events[i].data.u64);
    auto found = processes_.find(pid);
    if (found == processes_.end()) continue;
    int status = 0;
    pid_t reaped = waitpid(pid, &status, WNOHANG);
    if (reaped == 0) continue;
    Process process = std::move(found->second);
    processes_.erase(found);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, process.pidfd.get(), nullptr);
    int execError = 0;
    bool execFailed = read(process.errors.get(), &execError, sizeof(execError)) ==
                      ssize_t(sizeof(execError));
    std::string reason = execFailed ? "cannot execute " + process.program + ": " +
                                          std::strerror(execError)
                                    : process.program + " " + exitText(status);
    auto start = starts_.find(process.file);
    bool wasStarting = start != starts_.end() && start->second.pid == pid;
    if (wasStarting && start->second.viaSystemd && !execFailed && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0) {
      continue;  // systemctl handed the start on; the unit registers within the time-out
    }
    if (wasStarting) {
      std::string awaited;
      for (const std::u16string& name : start->second.awaited) {
        awaited += (awaited.empty() ? "" : " ") + displayName(name);
      }
      fail(process.file, ACTIVATION_FAILED_STATUS,
           execFailed ? reason : reason + " before registering " + awaited);
      continue;
    }
    ActivationReport report;
    report.kind = ActivationReport::EXITED;
    report.file = process.file;
    report.pid = pid;
    report.status = OK;
    report.reason = reason;
    report_(report);
  }
}

int Activator::msUntilDue(int64_t nowMs) const {
  int64_t next = -1;
  for (const auto& entry : starts_) {
    if (next < 0 || entry.second.dueMs < next) next = entry.second.dueMs;
  }
  if (next < 0) return -1;
  return int(next > nowMs ? next - nowMs : 0);
}

void Activator::expire(int64_t nowMs) {
  std::vector<std::string> due;
  for (const auto& entry : starts_) {
    if (entry.second.dueMs <= nowMs) due.push_back(entry.first);
  }
  for (const std::string& file : due) {
    // A start that registers nothing in time is a broken one: its process group is ended, so
    // the next try does not meet it.
    const Start& start = starts_[file];
    if (!start.viaSystemd && processes_.count(start.pid)) kill(-start.pid, SIGTERM);
    std::string awaited;
    for (const std::u16string& name : starts_[file].awaited) {
      awaited += (awaited.empty() ? "" : " ") + displayName(name);
    }
    fail(file, TIMED_OUT,
         "registered no " + awaited + " within " + std::to_string(settings_.timeoutMs) + " ms");
  }
}

}  // namespace ipcpoke
