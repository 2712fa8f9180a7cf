/*
 * Runs a real Manager on a thread of the test process, listening on a socket in a directory of its
 * own. Clients made by connectAs() carry credentials the test chose: they are filed under the
 * client's abstract address, and the manager's credentials callback finds them again through the
 * peer name. Events the manager reports are copied into a list under a mutex, which tests read
 * whole or wait on. An eventfd ends the run.
 */
#include "support/in_process_manager.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>

namespace ipcpoke::support {
namespace {

// Only turns a manager that never reports into a failure; nothing is measured against it.
constexpr auto EVENT_DEADLINE = std::chrono::seconds(20);

// Abstract addresses for connectAs(), unique in the process across managers.
std::atomic<uint64_t> nextAddress{0};

// The abstract name of `address` (without its leading zero byte), or "" for any other address.
std::string abstractName(const sockaddr_un& address, socklen_t length) {
  // Abstract names are not zero-terminated, so the length alone marks their end. With sun_path at
  // offset 2, a length of 6 means the leading zero byte and a 3-byte name; an unbound peer has no
  // path bytes and gives "".
  size_t offset = offsetof(sockaddr_un, sun_path);
  if (length <= offset + 1 || address.sun_path[0] != '\0') return "";
  return std::string(address.sun_path + 1, length - offset - 1);
}

}  // namespace

InProcessManager::InProcessManager(const ManagerLimits& limits, PeerAccess access,
                                   const PeerClock& clock, const std::string& policy) {
  if (directory_.path().empty()) return;
  std::string path = directory_.path() + "/manager.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  stop_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!listener_.valid() || !stop_.valid() ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(listener_.get(), SOMAXCONN) != 0) {
    return;
  }
  // The manager gets the bare descriptor, so listener_ keeps ownership and must stay open while
  // the manager runs. The callbacks capture `this`, which ties them to this object's address.
  manager_ = std::make_unique<Manager>(
      listener_.get(), limits, [this](const ManagerEvent& event) { record(event); }, access,
      [this](int fd, PeerCredentials* out) { return credentialsOf(fd, out); }, clock);
  if (!policy.empty()) {
    std::string errors;
    auto load = [policy](ManagerConfig* config, std::string* errors) {
      return config->policy.addFile("test.conf", policy, errors);
    };
    // The policy is loaded before the thread exists, so no client is served under another one. On
    // failure the thread is not started and socketPath_ stays empty, which makes connectAs()
    // return an invalid descriptor.
    if (!manager_->configure(load, ActivationSettings{path}, &errors)) return;
  }
  socketPath_ = path;
  thread_ = std::thread([this] { result_ = manager_->run(stop_.get()); });
}

InProcessManager::~InProcessManager() { stop(); }

// Wakes run() through the eventfd and joins before reading result_, so the thread's write to it is
// complete. Calling it again, as the destructor does after an explicit stop, finds nothing to join
// and returns the same result.
status_t InProcessManager::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof(one)) == sizeof(one)) thread_.join();
  }
  return result_;
}

UniqueFd InProcessManager::connectAs(const PeerCredentials& credentials) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || socketPath_.empty()) return UniqueFd();
  // The manager sees a client's bound address as its peer's name; an abstract one leaves nothing
  // on disk.
  std::string name = "ipcpoke-test-peer-" + std::to_string(getpid()) + "-" +
                     std::to_string(nextAddress.fetch_add(1));
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  name.copy(own.sun_path + 1, name.size());
  // The length must be exact: passing sizeof(own) would make the trailing zero bytes part of the
  // abstract name, and the lookup in given_ would miss.
  socklen_t ownLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&own), ownLength) != 0) return UniqueFd();
  {
    // Filed before connect(), because the manager's thread may accept the connection and ask for
    // its credentials before connect() returns here.
    std::lock_guard<std::mutex> lock(givenMutex_);
    given_[name] = credentials;
  }
  sockaddr_un manager{};
  manager.sun_family = AF_UNIX;
  socketPath_.copy(manager.sun_path, socketPath_.size());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&manager), sizeof(manager)) != 0) {
    return UniqueFd();
  }
  return fd;
}

status_t InProcessManager::credentialsOf(int fd, PeerCredentials* out) {
  sockaddr_un peer{};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    std::string name = abstractName(peer, length);
    std::lock_guard<std::mutex> lock(givenMutex_);
    auto found = given_.find(name);
    if (!name.empty() && found != given_.end()) {
      *out = found->second;
      return OK;
    }
  }
  // Clients that did not come through connectAs() have no entry in given_ and get the credentials
  // the kernel reports.
  return readKernelCredentials(fd, out);
}

void InProcessManager::record(const ManagerEvent& event) {
  RecordedEvent copy;
  copy.kind = event.kind;
  copy.uid = event.uid;
  copy.pid = event.pid;
  copy.name = std::u16string(event.name);
  copy.status = event.status;
  // A null reason is stored as "", since a std::string cannot be built from a null pointer.
  copy.reason = event.reason != nullptr ? event.reason : "";
  copy.names = event.names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(copy));
  }
  changed_.notify_all();
}

std::vector<RecordedEvent> InProcessManager::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Scans the whole list from its start on each wake-up, so an event recorded before the call also
// counts and the earliest match is returned as a copy. The result is null when the deadline passes
// without one. `matches` runs with mutex_ held, so it must not call events(), which locks the same
// mutex.
std::unique_ptr<RecordedEvent> InProcessManager::waitForEvent(
    const std::function<bool(const RecordedEvent&)>& matches) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::unique_ptr<RecordedEvent> found;
  changed_.wait_for(lock, EVENT_DEADLINE, [&] {
    for (const RecordedEvent& event : events_) {
      if (matches(event)) {
        found = std::make_unique<RecordedEvent>(event);
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace ipcpoke::support
