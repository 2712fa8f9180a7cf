// waitForServices against a socket that is bound before it listens, as a starting manager's is.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ipcpoke/manager_session.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// The wait once tried a refused socket a fixed few times within about 100 ms after the directory
// changed and then slept on the directory, which shows nothing when listen() comes: on a loaded
// machine a manager that listened later left the wait asleep to its time-out with the manager up
// and every name registered. Here listen() comes well after those tries would have ended, and
// the wait must still connect.
TEST(ServiceWaitTest, ASocketThatListensLateIsStillReached) {
  std::string dir = ::testing::TempDir() + "service-wait-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/manager.sock";
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  constexpr int WAIT_MS = 4000;
  status_t waited = OK;
  std::thread waiter([&] {
    Vector<String16> names;
    names.add(String16("late"));
    waited = waitForServices(path.c_str(), names, WAIT_MS);
  });
  // Longer than the old tries lasted; the wait passes however long this really takes.
  usleep(400 * 1000);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  pollfd incoming = {listener.get(), POLLIN, 0};
  // Bounded well inside the wait's own time-out; only a wait that never comes fails it.
  EXPECT_EQ(poll(&incoming, 1, WAIT_MS * 3 / 4), 1) << "the wait never tried the socket again";
  // No manager answers here: the wait ends at its time-out once the socket is gone.
  listener.reset();
  unlink(path.c_str());
  waiter.join();
  EXPECT_EQ(waited, TIMED_OUT);
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace ipcpoke
