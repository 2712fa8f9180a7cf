/*
 * Runs a program in a child process, gathers what it prints and records how it ended. start() sets
 * up pipes or a log file, spawns the child and hands back an object holding the pid, the read ends
 * and a process descriptor. From there finish(), stop() and waitForEnd() work against a deadline
 * on the monotonic clock, and they all learn of the child's end through reap(), which fills the
 * shared result_ once and sets reaped_. A descriptor of -1 means closed or never opened, and the
 * read loop relies on that to know when it is done.
 */
#include "harness/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {
namespace {

// The first prefix is 8 characters long and so matches a whole family of names. The second is 14
// long with its '=', so it drops that one variable and would keep a longer name such as
// NOTIFY_SOCKETS.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    // The developer's own socket or time-out settings must not reach a test's processes, nor
    // a readiness socket the test run itself was given.
    if (std::strncmp(*entry, "IPCPOKE_", 8) != 0 && std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) {
      env.emplace_back(*entry);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged until the spawn is done. The closing null is how exec finds the end of an argument or
// environment list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Resetting to -1 makes a second call harmless, so cleanup paths can close both ends without
// tracking which were opened.
void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

// A child killed by finish() reads "killed after the deadline; ended by signal 9".
std::string ProcessResult::describe() const {
  std::string text;
  if (killed) text += "killed after the deadline; ";
  if (exited) {
    text += "exit status " + std::to_string(status);
  } else {
    text += "ended by signal " + std::to_string(signal);
  }
  return text;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const SpawnRequest& request, std::string* error) {
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends from leaking into spawned programs. The copies made by dup2
  // below lose that flag, so the child keeps just its standard streams.
  if (request.capture != Capture::LOG_FILE && pipe2(outPipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  if (request.capture == Capture::SEPARATE && pipe2(errPipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    closeFd(&outPipe[0]);
    closeFd(&outPipe[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (request.capture) {
    case Capture::SEPARATE:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
      break;
    case Capture::COMBINED:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
      break;
    case Capture::LOG_FILE:
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, request.logPath.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
      // Duplicating the descriptor, rather than opening the log twice, gives both streams one open
      // file. The order matters, as the copy is taken from the standard output opened just before.
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
      break;
  }

  std::vector<std::string> argv;
  argv.push_back(request.name.empty() ? request.path : request.name);
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env = childEnvironment(request.env);
  std::vector<char*> argvPointers = pointersTo(argv);
  std::vector<char*> envPointers = pointersTo(env);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.path.c_str(), &actions, nullptr, argvPointers.data(),
                       envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, read() can never report end of file, and finish() would
  // wait until its deadline.
  closeFd(&outPipe[1]);
  closeFd(&errPipe[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    *error = "posix_spawn " + request.path + ": " + std::strerror(rc);
    closeFd(&outPipe[0]);
    closeFd(&errPipe[0]);
    return nullptr;
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess);
  child->pid_ = pid;
  // The child is not reaped yet, so the pid cannot name another process here.
  child->exitFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  child->outFd_ = outPipe[0];
  child->errFd_ = errPipe[0];
  return child;
}

// SIGKILL cannot be caught or ignored, so the blocking reap that follows is not left waiting on a
// child that refuses to stop.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    reap(0);
  }
  closeFd(&outFd_);
  closeFd(&errFd_);
  closeFd(&exitFd_);
}

// With WNOHANG, waitpid answers 0 for a child still running, which leaves everything unchanged.
// With 0 it blocks. Once reaped_ is set the call does nothing, so the recorded status stays as it
// was.
void ChildProcess::reap(int options) {
  if (reaped_) return;
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid_, &status, options);
  } while (got < 0 && errno == EINTR);
  if (got != pid_) return;
  reaped_ = true;
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
}

bool ChildProcess::running() {
  reap(WNOHANG);
  return !reaped_;
}

// Both pipes are polled together, because a child blocked on one full pipe would never finish
// writing the other.
ProcessResult ChildProcess::finish(int deadlineMs) {
  const int64_t deadline = monotonicMs() + deadlineMs;
  char buffer[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      kill(pid_, SIGKILL);
      result_.killed = true;
      break;
    }
    int ready = poll(fds, count, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    // After EINTR `ready` is negative and revents holds nothing to act on, so the loop is skipped
    // and the time left is worked out again.
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Closed streams are not put into fds, so comparing with outFd_ is enough to tell which
      // stream an entry stands for, even after the other was closed in this round.
      int* fd = fds[i].fd == outFd_ ? &outFd_ : &errFd_;
      std::string* sink = fd == &outFd_ ? &result_.out : &result_.err;
      ssize_t got = read(*fd, buffer, sizeof buffer);
      if (got > 0) {
        sink->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
  }
  closeFd(&outFd_);
  closeFd(&errFd_);
  // A child that closed its streams but has not exited yet is waited for within the same deadline.
  if (!result_.killed && running() && !waitForEnd(deadline - monotonicMs())) {
    kill(pid_, SIGKILL);
    result_.killed = true;
  }
  reap(0);
  return result_;
}

// The child is checked before the clock, so one that has already ended gives true even when
// timeoutMs is zero or negative. The result of poll is not needed, since running() decides on the
// next turn.
bool ChildProcess::waitForEnd(int64_t timeoutMs) {
  const int64_t deadline = monotonicMs() + timeoutMs;
  while (running()) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) return false;
    if (exitFd_ < 0) {
      // Without a process descriptor (a kernel too old for one) there is nothing to wait on.
      usleep(2000);
      continue;
    }
    pollfd entry = {exitFd_, POLLIN, 0};
    poll(&entry, 1, static_cast<int>(left));
  }
  return true;
}

ProcessResult ChildProcess::stop(int sig, int deadlineMs) {
  if (running()) kill(pid_, sig);
  return finish(deadlineMs);
}

// When the spawn fails there is no child to describe: the result has exited false and status -1,
// with the reason in err.
ProcessResult runProcess(const SpawnRequest& request, int deadlineMs) {
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
  if (!child) {
    ProcessResult result;
    result.err = error;
    return result;
  }
  return child->finish(deadlineMs);
}

}  // namespace ipcpoke::harness
