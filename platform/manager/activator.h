// Activator: starts the service an activation file describes when a name of it is looked up,
// and follows the process it started until it registers the name, ends or runs out of time.
//
// One start per service at a time: every lookup that comes while a start is in progress waits
// for that start (the Manager holds them; the Activator only says which names are starting). A
// start succeeds once a name of the service is registered and ends once all its names are (or
// the process ends, or the time-out passes). It fails when the process cannot be executed, ends
// before registering its names (with its exit status or signal), or registers none of the names
// still awaited within ActivationSettings::timeoutMs (TIMED_OUT). After a failure the next start
// may come a second later at the soonest; a lookup before that fails at once with the failure.
//
// Exec= runs as the file's user and group (the manager must be root to switch), in a process
// group of its own, in the working directory /, with standard input from /dev/null, standard
// output and error on the manager's log, and an environment holding only IPCPOKE_MANAGER_SOCKET
// and PATH. SystemdUnit= runs `systemctl start --no-block UNIT` the same way as the manager's own
// user; its exit status 0 is no failure, the unit then has the time-out to register.
//
// Each started process is watched through a pidfd in the Activator's own epoll set, which the
// Manager watches as one descriptor; the Activator reaps every process it started.
//
// Thread-safety: none; the Manager's loop thread only.
#ifndef IPCPOKE_MANAGER_ACTIVATOR_H_
#define IPCPOKE_MANAGER_ACTIVATOR_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipcpoke/status.h"
#include "manager/activation_file.h"
#include "transport/peer_clock.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

constexpr int DEFAULT_ACTIVATION_TIMEOUT_MS = 10000;
constexpr int64_t ACTIVATION_RETRY_MS = 1000;
// What a lookup waiting for a start that failed is answered (a time-out answers TIMED_OUT).
constexpr status_t ACTIVATION_FAILED_STATUS = DEAD_OBJECT;
constexpr const char* SYSTEMCTL_PATH = "/usr/bin/systemctl";

struct ActivationSettings {
  std::string socketPath;  // the manager's, given to every started service
  int timeoutMs = DEFAULT_ACTIVATION_TIMEOUT_MS;
  int logFd = STDERR_FILENO;  // the started processes' standard output and error
};

struct ActivationReport {
  enum Kind { STARTED, SUCCEEDED, FAILED, EXITED } kind = STARTED;
  std::u16string name;                // the name the start was for, or that was registered
  std::vector<std::u16string> names;  // FAILED: the names whose lookups fail with `status`
  std::string file;
  pid_t pid = 0;
  uid_t uid = 0;
  status_t status = OK;
  std::string reason;
};

class Activator {
 public:
  using Report = std::function<void(const ActivationReport&)>;

  // False from valid() when the epoll set could not be made. The due times and the second
  // between a failed start and the next are read from `clock`, which outlives the Activator.
  Activator(ActivationSettings settings, Report report,
            const PeerClock& clock = monotonicPeerClock());
  ~Activator();
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  bool valid() const { return epoll_.valid(); }
  // Readable when a started process ended; then call processExits().
  int fd() const { return epoll_.get(); }

  // A lookup of `name`, which `service` provides and nobody holds. OK when the lookup is to wait
  // (a start is in progress, perhaps begun by this call); otherwise the status to answer it at
  // once, with the failure reported.
  status_t request(const ActivatableService& service, const std::u16string& name);
  // Whether a start in progress awaits `name`.
  bool isStarting(const std::u16string& name) const;

  void nameRegistered(const std::u16string& name);
  void processExits();
  // Milliseconds until the next time-out is due, or -1 for none; expire() fails the starts due.
  int msUntilDue(int64_t nowMs) const;
  void expire(int64_t nowMs);

 private:
  struct Start {
    pid_t pid = 0;
    uid_t uid = 0;
    int64_t dueMs = 0;
    bool succeeded = false;
    bool viaSystemd = false;
    std::u16string firstName;
    std::set<std::u16string> awaited;  // names not registered yet
  };
  struct Process {
    UniqueFd pidfd;
    UniqueFd errors;  // the child writes its exec errno here
    std::string file;
    std::string program;
  };
  struct Failure {
    int64_t atMs = 0;
    status_t status = OK;
    std::string reason;
  };

  // Forks and executes; false with `*reason`.
  bool spawn(const ActivatableService& service, pid_t* pid, std::string* reason);
  void fail(const std::string& file, status_t status, const std::string& reason);

  ActivationSettings settings_;
  Report report_;
  const PeerClock* clock_;
  UniqueFd epoll_;
  std::map<std::string, Start> starts_;  // by the service's file
  std::map<std::string, Failure> failures_;
  std::map<pid_t, Process> processes_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_ACTIVATOR_H_
