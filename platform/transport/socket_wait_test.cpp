#include "transport/socket_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

TEST(SocketWaitTest, ReadyTimedOutAndDeadPeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(waitFor(b.get(), POLLIN, 0), TIMED_OUT);
  EXPECT_EQ(waitFor(b.get(), POLLOUT, 0), OK);
  ASSERT_EQ(sendWithFd(a.get(), "ab", 2, -1), 2);
  a.reset();
  // Bytes sent before the close are still there to read: readable, not dead.
  EXPECT_EQ(waitFor(b.get(), POLLIN, 0), OK);
  char bytes[4];
  EXPECT_EQ(recvWithFds(b.get(), bytes, sizeof(bytes), nullptr, 0, nullptr), 2);
  EXPECT_EQ(waitFor(b.get(), POLLIN, 0), DEAD_OBJECT);
  EXPECT_EQ(sendWithFd(b.get(), "c", 1, -1), -EPIPE);
  EXPECT_EQ(waitFor(b.get(), POLLOUT, 0), DEAD_OBJECT);
}

// poll() ignores a negative descriptor, so a wait on -1 once ended as TIMED_OUT after its whole
// bound, and without a bound never ended.
TEST(SocketWaitTest, ANegativeOrClosedDescriptorIsBadValueAtOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const int closed = fds[0];
  UniqueFd(fds[0]).reset();
  UniqueFd other(fds[1]);
  const struct {
    const char* what;
    int fd;
    int timeoutMs;
  } cases[] = {
      {"-1", -1, 2000},
      {"another negative", -7, 0},
      {"closed", closed, 10000},
  };
  for (const auto& c : cases) {
    for (short events : {short(POLLIN), short(POLLOUT)}) {
      EXPECT_EQ(waitFor(c.fd, events, c.timeoutMs), BAD_VALUE) << c.what << " events " << events;
    }
  }
}

}  // namespace
}  // namespace ipcpoke
