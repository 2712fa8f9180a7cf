// SocketPairPool: every pair it hands out is a fresh connected pair, made ahead or on the spot,
// and nothing it made outlives it.
#include "manager/socket_pair_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/process_figures.h"

namespace ipcpoke {
namespace {

TEST(SocketPairPoolTest, HandsOutConnectedPairsAndClosesWhatIsLeft) {
  // Capacity 0 makes every pair on the caller's thread; 4 is drained past its ready pairs, so
  // pairs of both kinds are taken, and the helper is stopped in the middle of a burst.
  for (size_t capacity : {size_t(0), size_t(4)}) {
    SCOPED_TRACE(capacity);
    size_t before = support::figuresOf(getpid()).descriptors;
    {
      SocketPairPool pool(capacity);
      std::vector<UniqueFd> kept;
      for (int i = 0; i < 12; ++i) {
        UniqueFd first, second;
        ASSERT_EQ(pool.take(&first, &second), 0);
        for (int fd : {first.get(), second.get()}) {
          EXPECT_GT(fd, 2);
          EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        }
        char byte = char('a' + i);
        ASSERT_EQ(write(first.get(), &byte, 1), 1);
        char got = 0;
        ASSERT_EQ(read(second.get(), &got, 1), 1);
        EXPECT_EQ(got, byte);
        kept.push_back(std::move(first));
        kept.push_back(std::move(second));
      }
    }
    EXPECT_EQ(support::figuresOf(getpid()).descriptors, before);
  }
}

}  // namespace
}  // namespace ipcpoke
