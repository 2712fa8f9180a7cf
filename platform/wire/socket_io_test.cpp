/*
 * Runs the descriptor-passing calls over real Unix stream socket pairs within one process, and
 * checks what arrives, what is closed and which error comes back. Leaks are found by comparing the
 * process's descriptor count before and after a receive, so each case closes its own copies before
 * it takes the first count. The remaining tests cover end of stream, a closed peer, non-blocking
 * mode and the transfer of ownership between UniqueFd objects.
 */
#include "wire/socket_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/process_figures.h"

namespace ipcpoke {
namespace {

struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  UniqueFd a, b;
};

// Sends one byte carrying `count` descriptors in a single SCM_RIGHTS message.
void sendManyFds(int socket, const std::vector<int>& fds) {
  // Calls sendmsg directly because sendWithFds refuses RECV_FD_ROOM or more descriptors, and the
  // truncation case needs to send that many.
  char byte = 'm';
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
  ASSERT_EQ(sendmsg(socket, &message, 0), 1);
}

TEST(SocketIoTest, PassesADescriptor) {
  SocketPair pair;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  ASSERT_EQ(sendWithFd(pair.a.get(), "frame", 5, readEnd.get()), 5);
  // With the sender's copy closed, the later read can only work through the descriptor that was
  // received.
  readEnd.reset();

  char bytes[16];
  std::vector<UniqueFd> fds;
  // Starts as true, so the check below proves that the call wrote false.
  bool truncated = true;
  ASSERT_EQ(recvWithFds(pair.b.get(), bytes, sizeof(bytes), &fds, 4, &truncated), 5);
  EXPECT_EQ(std::memcmp(bytes, "frame", 5), 0);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(fds.size(), 1u);
  EXPECT_EQ(fcntl(fds[0].get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // A byte through the pipe shows that the received number refers to the same open pipe, not just
  // to some valid descriptor.
  ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
  char got = 0;
  EXPECT_EQ(read(fds[0].get(), &got, 1), 1);
  EXPECT_EQ(got, 'x');
}

TEST(SocketIoTest, ClosesDescriptorsBeyondRoom) {
  struct Case {
    size_t sent;
    size_t maxFds;
    bool withList;
    bool truncated;
  };
  // RECV_FD_ROOM + 8 is more than the receive buffer holds: the kernel truncates and must not leak
  // either.
  const Case cases[] = {{3, 1, true, false},
                        {3, 0, true, false},
                        {3, 3, true, false},
                        {2, 5, false, false},
                        {RECV_FD_ROOM, RECV_FD_ROOM, true, false},
                        {RECV_FD_ROOM + 8, 2, true, true}};
  for (const Case& c : cases) {
    SocketPair pair;
    std::vector<int> toSend(c.sent);
    for (int& fd : toSend) fd = dup(STDIN_FILENO);
    sendManyFds(pair.a.get(), toSend);
    // The descriptors now live only in the queued message, outside this process's table, so
    // `before` does not count them.
    for (int fd : toSend) close(fd);
    size_t before = support::figuresOf(getpid()).descriptors;

    char byte;
    std::vector<UniqueFd> fds;
    // Starts as the opposite of the expected value, so a call that leaves it unset fails the case.
    bool truncated = !c.truncated;
    ASSERT_EQ(
        recvWithFds(pair.b.get(), &byte, 1, c.withList ? &fds : nullptr, c.maxFds, &truncated), 1);
    // With 3 sent and room for 1, one is kept and two are closed; with 40 sent and room for 2, two
    // are kept.
    size_t kept = c.withList ? std::min(c.sent, c.maxFds) : 0;
    EXPECT_EQ(fds.size(), kept) << c.sent << " sent";
    EXPECT_EQ(truncated, c.truncated) << c.sent << " sent";
    EXPECT_EQ(support::figuresOf(getpid()).descriptors, before + kept) << c.sent << " sent";
  }
}

TEST(SocketIoTest, EndOfStreamAndDeadPeer) {
  SocketPair pair;
  ASSERT_EQ(sendWithFd(pair.a.get(), "ab", 2, -1), 2);
  pair.a.reset();
  // The bytes sent before the close are still there to read.
  char bytes[4];
  EXPECT_EQ(recvWithFds(pair.b.get(), bytes, sizeof(bytes), nullptr, 0, nullptr), 2);
  EXPECT_EQ(recvWithFds(pair.b.get(), bytes, sizeof(bytes), nullptr, 0, nullptr), 0);
  // Writing to a closed peer fails with EPIPE instead of killing the process.
  EXPECT_EQ(sendWithFd(pair.b.get(), "c", 1, -1), -EPIPE);
}

TEST(SocketIoTest, NonBlocking) {
  SocketPair pair;
  ASSERT_EQ(setNonBlocking(pair.b.get(), true), OK);
  EXPECT_NE(fcntl(pair.b.get(), F_GETFL) & O_NONBLOCK, 0);
  char byte;
  // Nothing was sent, so a blocking socket would hang here.
  EXPECT_EQ(recvWithFds(pair.b.get(), &byte, 1, nullptr, 0, nullptr), -EAGAIN);
  ASSERT_EQ(setNonBlocking(pair.b.get(), false), OK);
  EXPECT_EQ(fcntl(pair.b.get(), F_GETFL) & O_NONBLOCK, 0);
  // A status with a name, not a raw errno.
  EXPECT_EQ(setNonBlocking(-1, true), BAD_VALUE);
  // A descriptor without a byte to carry it is refused before sendmsg is reached.
  EXPECT_EQ(sendWithFd(pair.a.get(), nullptr, 0, STDIN_FILENO), -EINVAL);
}

TEST(SocketIoTest, UniqueFdOwnsItsDescriptor) {
  int fd = dup(STDIN_FILENO);
  {
    UniqueFd owner(fd);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), fd);
  }
  // The number must be closed once, by `moved`; the emptied `owner` has nothing to close.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  UniqueFd kept(dup(STDIN_FILENO));
  int raw = kept.release();
  // After release() the descriptor stays open, and closing it falls to the test.
  EXPECT_NE(fcntl(raw, F_GETFD), -1);
  close(raw);
}

}  // namespace
}  // namespace ipcpoke
