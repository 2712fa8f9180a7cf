#include "private_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ipcpoke/service_manager.h"

extern char** environ;

namespace ipcpoke::bench {
namespace {

// A manager that does not answer within this long is broken, not slow.
constexpr int START_TIMEOUT_MS = 10000;

bool socketAnswers(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return answered;
}

void sleepMs(int ms) {
  timespec pause{0, ms * 1000000L};
  nanosleep(&pause, nullptr);
}

}  // namespace

PrivateManager::~PrivateManager() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
  if (!directory_.empty()) {
    // The manager removes its socket and lock file on SIGTERM; these are for one that did not.
    ::unlink((socketPath_ + ".lock").c_str());
    ::rmdir(directory_.c_str());
  }
}

bool PrivateManager::start(std::string* error) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ipcpoke-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a directory for the manager's socket: " + std::string(strerror(errno));
    return false;
  }
  directory_ = pattern;
  socketPath_ = directory_ + "/manager.sock";
  if (socketPath_.size() >= sizeof(sockaddr_un::sun_path)) {
    *error = "socket path too long: " + socketPath_;
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = IPCPOKE_MANAGER_PATH;
  std::string socketOption = "--socket";
  char* argv[] = {program.data(), socketOption.data(), socketPath_.data(), nullptr};
  int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    *error = "cannot start " + program + ": " + strerror(spawned);
    return false;
  }

  for (int waited = 0; waited < START_TIMEOUT_MS; waited += 5) {
    if (socketAnswers(socketPath_)) {
      ::setenv(MANAGER_SOCKET_ENV, socketPath_.c_str(), 1);
      return true;
    }
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = program + " exited before it answered";
      return false;
    }
    sleepMs(5);
  }
  *error = program + " did not answer on " + socketPath_;
  return false;
}

PrivateManager* sharedManager(std::string* error) {
  static std::mutex startLock;
  static PrivateManager manager;
  static bool attempted = false;
  static std::string startError;
  std::lock_guard<std::mutex> hold(startLock);
  if (!attempted) {
    attempted = true;
    if (!manager.start(&startError) && startError.empty()) startError = "manager failed to start";
  }
  if (!startError.empty()) {
    *error = startError;
    return nullptr;
  }
  return &manager;
}

}  // namespace ipcpoke::bench
