// waitForServices against a socket that is bound before it listens, as a starting manager's is.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/manager_session.h"
#include "support/frame_bytes.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// The wait once tried a refused socket a fixed few times within about 100 ms after the directory
// changed and then slept on the directory, which shows nothing when listen() comes: on a loaded
// machine a manager that listened later left the wait asleep to its time-out with the manager up
// and every name registered. Here listen() comes well after those tries would have ended, and
// the wait must still connect, and connect again when the manager it reached goes.
TEST(ServiceWaitTest, ASocketThatListensLateIsStillReached) {
  std::string dir = ::testing::TempDir() + "service-wait-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/manager.sock";
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Only a wait that never comes back to the socket runs into this.
  constexpr int WAIT_MS = 60 * 1000;
  status_t waited = TIMED_OUT;
  std::thread waiter([&] {
    Vector<String16> names;
    names.add(String16("late"));
    waited = waitForServices(path.c_str(), names, WAIT_MS);
  });
  // Longer than the old tries lasted; the wait passes however long this really takes.
  usleep(400 * 1000);
  ASSERT_EQ(listen(listener.get(), 4), 0);
  // The first manager to take the wait goes before it answers, as one that stops would; the
  // wait goes back to the socket, and the next is answered as a manager that holds the name
  // would: the wait ends with it, at once.
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "the manager that answers" : "the manager that goes");
    pollfd incoming = {listener.get(), POLLIN, 0};
    // Bounded well inside the wait's own time-out; only a wait that never comes fails it.
    if (poll(&incoming, 1, WAIT_MS / 4) != 1) {
      ADD_FAILURE() << "the wait never tried the socket again";
      break;
    }
    UniqueFd manager(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(manager.valid());
    FrameDecoder decoder(FrameRole::MANAGER);
    Frame request;
    status_t decoded;
    while ((decoded = decoder.nextFrame(&request)) == NOT_ENOUGH_DATA) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      ssize_t n = recv(manager.get(), space, capacity, 0);
      ASSERT_GT(n, 0) << "the wait sent no WAIT";
      decoder.commit(size_t(n));
    }
    ASSERT_EQ(decoded, OK);
    EXPECT_EQ(request.header.kind, FRAME_WAIT);
    if (!answers) continue;
    const std::vector<uint8_t> reply = support::managerReply(FRAME_WAIT_REPLY, OK);
    ASSERT_EQ(send(manager.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
              ssize_t(reply.size()));
  }
  waiter.join();
  EXPECT_EQ(waited, OK);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace ipcpoke
