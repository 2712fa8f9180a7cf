#include "manager/log_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace ipcpoke {
namespace {

// A flood from one peer keeps its first lines and comes out as one count when its window ends;
// another peer's lines are its own.
TEST(LogLimiterTest, EachPeerHasItsBurstPerWindowAndItsCountComesOutOnce) {
  LogLimiter limiter(3, 1000);
  std::vector<LogLimiter::Suppressed> ended;
  int written = 0;
  for (int i = 0; i < 100; ++i) written += limiter.admit(1000, 42, i, &ended);
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(limiter.admit(1000, 43, 100, &ended));
  EXPECT_TRUE(limiter.admit(0, 0, 100, &ended));
  EXPECT_TRUE(ended.empty());
  // The window is over: the next line of anyone brings the count out, and the peer starts anew.
  EXPECT_TRUE(limiter.admit(7, 7, 1000, &ended));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].uid, 1000u);
  EXPECT_EQ(ended[0].pid, 42);
  EXPECT_EQ(ended[0].count, 97u);
  ended.clear();
  EXPECT_TRUE(limiter.admit(1000, 42, 1001, &ended));
  EXPECT_TRUE(ended.empty());
  // What is held back at the end of the run comes out of drain().
  for (int i = 0; i < 5; ++i) limiter.admit(1000, 42, 1002, &ended);
  limiter.drain(&ended);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].count, 3u);
}

}  // namespace
}  // namespace ipcpoke
