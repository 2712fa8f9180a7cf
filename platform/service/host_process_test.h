// HostProcessTest: the fixture of the service host tests that run the real manager daemon. Each
// test gets ipcpoke-manager on a socket in a temporary directory of its own, with this process
// pointed at it through the environment; the hosts a test forks are recorded in hosts_, and
// whatever of them still runs is killed and reaped at the end.
//
// Ownership: the fixture owns the directory, the manager and every host in hosts_.
// Thread-safety: none; the test thread.
#ifndef IPCPOKE_SERVICE_HOST_PROCESS_TEST_H_
#define IPCPOKE_SERVICE_HOST_PROCESS_TEST_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/service_manager.h"
#include "support/manager_process.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {

class HostProcessTest : public ::testing::Test {
 protected:
  // The bound on every wait for the manager or a host; it only turns a hang into a failure.
  static constexpr int HOST_WAIT_MS = 10000;

  // `stem` names the temporary directory, "STEM-XXXXXX".
  explicit HostProcessTest(const char* stem) : stem_(stem) {}

  void SetUp() override {
    std::string pattern = ::testing::TempDir() + stem_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    socketPath_ = dir_ + "/manager.sock";
    setenv(MANAGER_SOCKET_ENV, socketPath_.c_str(), 1);
    unsetenv(TIMEOUT_ENV);
    startManager();
  }

  void TearDown() override {
    for (pid_t host : hosts_) {
      kill(host, SIGKILL);
      waitpid(host, nullptr, 0);
    }
    stopManager();
    unlink(socketPath_.c_str());
    rmdir(dir_.c_str());
  }

  // Starts the manager on socketPath_ and waits for its readiness notice, or for it to end.
  void startManager() {
    ASSERT_TRUE(manager_.start({"--socket", socketPath_})) << "the manager did not start";
  }

  void stopManager() { manager_.stop(); }

  void killHost(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), pid), hosts_.end());
  }

  // Waits, in one request the manager answers when the name appears, until `name` is registered,
  // then looks it up. The cached manager object may still hold a connection to an earlier
  // manager, whose first request then fails; the second try reconnects.
  sp<IBinder> waitForService(const std::string& name) {
    Vector<String16> names;
    names.add(String16(name.c_str()));
    if (waitForServices(socketPath_.c_str(), names, HOST_WAIT_MS) != OK) return nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      sp<ServiceManager> manager = defaultServiceManager();
      sp<IBinder> binder = manager ? manager->findService(String16(name.c_str())) : nullptr;
      if (binder != nullptr) return binder;
    }
    return nullptr;
  }

  // The raw service connection a lookup brings, for sending bytes no client library would.
  UniqueFd rawServiceConnection(const std::string& name) {
    ManagerConnection connection;
    if (connection.connectTo(socketPath_.c_str(), HOST_WAIT_MS) != OK) return UniqueFd();
    Parcel request;
    request.writeString16(String16(name.c_str()));
    Frame reply;
    UniqueFd descriptor;
    connection.request(FRAME_LOOKUP, 0, request.data(), request.dataSize(), &reply, &descriptor,
                       Deadline(HOST_WAIT_MS));
    return descriptor;
  }

  std::string dir_;
  std::string socketPath_;
  support::ManagerProcess manager_;
  std::vector<pid_t> hosts_;

 private:
  std::string stem_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_HOST_PROCESS_TEST_H_
