// InProcessManager: the manager's real event loop on a thread of the test process, with the
// limits the test chooses and every event its sink receives kept for the test to read.
//
// Small limits make every limit reachable with a handful of connections, so a test of one needs
// neither root nor a high descriptor limit, and the events show what the manager decided without
// reading a log. Peers connect to socketPath() like any client of a real manager, and are then of
// the test's own uid, which has reserved room; connectAs() makes a connection that the manager
// takes to be another user's, so the limits and rules of other uids are reached without root.
//
// Ownership: owns the listening socket, its directory, the stop descriptor and the thread; the
// destructor stops the loop and joins it.
// Thread-safety: events(), waitForEvent() and connectAs() may be called from any thread while the
// loop runs.
#ifndef IPCPOKE_TESTS_SUPPORT_IN_PROCESS_MANAGER_H_
#define IPCPOKE_TESTS_SUPPORT_IN_PROCESS_MANAGER_H_

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ipcpoke/status.h"
#include "manager/limits.h"
#include "manager/manager.h"
#include "transport/peer_credentials.h"
#include "support/scratch_directory.h"
#include "transport/peer_clock.h"
#include "wire/socket_io.h"

namespace ipcpoke::support {

// A ManagerEvent that owns its name and reason.
struct RecordedEvent {
  ManagerEventKind kind = LogOnlyEvent::PEER_CLOSED;
  uid_t uid = 0;
  pid_t pid = 0;
  std::u16string name;
  status_t status = OK;
  std::string reason;
  size_t names = 0;
};

class InProcessManager {
 public:
  // `clock`, which must outlive the manager, is the one its loop reads (a FakePeerClock moves
  // every time-out by hand).
  // `policy`, when not empty, is the text of the one policy file the manager reads.
  explicit InProcessManager(const ManagerLimits& limits = ManagerLimits(),
                            PeerAccess access = PeerAccess::EVERY_UID,
                            const PeerClock& clock = monotonicPeerClock(),
                            const std::string& policy = "");
  ~InProcessManager();
  InProcessManager(const InProcessManager&) = delete;
  InProcessManager& operator=(const InProcessManager&) = delete;

  // False when the socket or the thread could not be set up; socketPath() is then empty.
  bool running() const { return thread_.joinable(); }
  const std::string& socketPath() const { return socketPath_; }

  // Stops the loop and answers what run() returned.
  status_t stop();

  // A blocking connection to the manager that it takes, at accept, to be of `credentials`, as if
  // the kernel had said so; invalid when the socket could not be made or connected. The
  // credentials travel with the socket, not with the order of accepts, so connections made
  // meanwhile by socketPath() or on other threads keep the test's own.
  UniqueFd connectAs(const PeerCredentials& credentials);
  // The same for `uid`, with a gid of the same number and this process's pid.
  UniqueFd connectAs(uid_t uid) { return connectAs(PeerCredentials{uid, gid_t(uid), getpid()}); }

  std::vector<RecordedEvent> events() const;
  // Waits, within a generous bound, for an event that `matches`; answers it, or null on time-out.
  std::unique_ptr<RecordedEvent> waitForEvent(
      const std::function<bool(const RecordedEvent&)>& matches) const;

 private:
  void record(const ManagerEvent& event);
  // The manager's PeerCredentialsSource: what connectAs() gave the peer of `fd`, or the kernel's.
  status_t credentialsOf(int fd, PeerCredentials* out);

  ScratchDirectory directory_{"ipcpoke-inproc"};
  std::string socketPath_;
  UniqueFd listener_;
  UniqueFd stop_;
  std::unique_ptr<Manager> manager_;
  std::thread thread_;
  status_t result_ = OK;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  // By the abstract address connectAs() bound its socket to.
  std::mutex givenMutex_;
  std::unordered_map<std::string, PeerCredentials> given_;
};

}  // namespace ipcpoke::support

#endif  // IPCPOKE_TESTS_SUPPORT_IN_PROCESS_MANAGER_H_
