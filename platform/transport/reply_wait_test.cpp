/*
 * Runs waitForReply against a table of peer behaviours, each on a fresh socket pair, so that its
 * first look and its sleeping wait are held to the same statuses.
 */
#include "transport/reply_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "transport/request_timeout.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

struct WaitCase {
  const char* what;
  // Acts on the peer's end of a fresh socket pair; may hand work to `later`.
  std::function<void(UniqueFd& peer, std::thread* later)> peerDoes;
  int timeoutMs;
  status_t expected;
};

TEST(ReplyWaitTest, AnswersAsASleepingWaitWould) {
  const WaitCase cases[] = {
      {"a reply already there",
       [](UniqueFd& peer, std::thread*) { ASSERT_EQ(write(peer.get(), "r", 1), 1); }, 1000, OK},
      {"a reply after the spin window",
       [](UniqueFd& peer, std::thread* later) {
         *later = std::thread([fd = peer.get()] {
           // 20 ms is 400 times the 50 us spin window, so the byte normally arrives during the
           // sleeping wait.
           usleep(20000);
           ASSERT_EQ(write(fd, "r", 1), 1);
         });
       },
       10000, OK},
      {"a peer that hung up", [](UniqueFd& peer, std::thread*) { peer.reset(); }, 1000,
       DEAD_OBJECT},
      {"a reply and then a hang-up",
       [](UniqueFd& peer, std::thread*) {
         // The byte is still queued when the hang-up is seen, so the wait gives OK and not
         // DEAD_OBJECT.
         ASSERT_EQ(write(peer.get(), "r", 1), 1);
         peer.reset();
       },
       1000, OK},
      {"a reply that never comes", [](UniqueFd&, std::thread*) {}, 1, TIMED_OUT},
  };
  for (const WaitCase& c : cases) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    UniqueFd peer(ends[1]);
    std::thread later;
    c.peerDoes(peer, &later);
    EXPECT_EQ(waitForReply(mine.get(), Deadline(c.timeoutMs)), c.expected) << c.what;
    // The thread writes to peer's raw descriptor, so it must end before this round closes it.
    if (later.joinable()) later.join();
  }
}

}  // namespace
}  // namespace ipcpoke
