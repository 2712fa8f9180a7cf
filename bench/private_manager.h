// PrivateManager: a real ipcpoke-manager process on a socket of the benchmark's own.
//
// start() makes a fresh directory under the system's temporary directory, spawns the manager
// binary this benchmark was built with on a socket there (its output on /dev/null, so it never
// mixes with the benchmark's report), points this process at it through IPCPOKE_MANAGER_SOCKET,
// and waits until the socket accepts connections. The destructor stops the manager with SIGTERM,
// reaps it and removes the directory, so no run leaves a daemon or a socket behind.
//
// sharedManager() starts one PrivateManager the first time any benchmark needs it and keeps it for
// the rest of the process; benchmarks that never ask never start one.
//
// Ownership: the object owns the child process and the directory.
// Thread-safety: start() sets the environment, so it runs before the benchmark starts threads that
// use the platform; sharedManager() is safe to call from several threads at once.
#ifndef IPCPOKE_BENCH_PRIVATE_MANAGER_H_
#define IPCPOKE_BENCH_PRIVATE_MANAGER_H_

#include <sys/types.h>

#include <string>

namespace ipcpoke::bench {

class PrivateManager {
 public:
  PrivateManager() = default;
  ~PrivateManager();
  PrivateManager(const PrivateManager&) = delete;
  PrivateManager& operator=(const PrivateManager&) = delete;

  // Answers true once the manager answers on its socket; otherwise false with `error` set.
  bool start(std::string* error);

  const std::string& socketPath() const { return socketPath_; }
  pid_t pid() const { return pid_; }

 private:
  std::string directory_;
  std::string socketPath_;
  pid_t pid_ = -1;
};

// The process's one manager, started on first use. Null, with `error` set, when it cannot start.
PrivateManager* sharedManager(std::string* error);

}  // namespace ipcpoke::bench

#endif  // IPCPOKE_BENCH_PRIVATE_MANAGER_H_
