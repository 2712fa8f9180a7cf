// The death watcher's promise to unwatch(): a callback of the watch ended is not called
// afterwards, and one under way has finished; and nothing more is waited for.
#include "client/death_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>

#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

// Only turns a wait that never ends into a failure.
constexpr auto EVENTUALLY = std::chrono::seconds(20);

struct Pair {
  UniqueFd ours;
  UniqueFd peer;
};

Pair makePair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Unwatching one handle waited for every death callback under way, so a thread holding what a
// callback of another handle waited for (a lock, or here a promise) never got out of unwatch().
TEST(DeathWatchTest, RegressionUnwatchWaitsOnlyForItsOwnCallback) {
  DeathWatcher* watcher = DeathWatcher::instance();
  ASSERT_NE(watcher, nullptr);
  Pair dying = makePair();
  Pair living = makePair();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  uint64_t slow = watcher->watch(dying.ours.get(), [&entered, released] {
    entered.set_value();
    // Longer than the test waits for unwatch(), so that a fault fails the test, not this wait.
    released.wait_for(3 * EVENTUALLY);
  });
  std::atomic<int> livingCalls{0};
  uint64_t kept = watcher->watch(living.ours.get(), [&livingCalls] { ++livingCalls; });
  ASSERT_NE(slow, 0u);
  ASSERT_NE(kept, 0u);

  dying.peer.reset();
  ASSERT_EQ(entered.get_future().wait_for(EVENTUALLY), std::future_status::ready);
  // The slow callback runs until this thread lets it go, after unwatch() returns.
  std::future<bool> unwatched =
      std::async(std::launch::async, [&] { return watcher->unwatch(kept); });
  EXPECT_EQ(unwatched.wait_for(EVENTUALLY), std::future_status::ready);
  release.set_value();
  EXPECT_TRUE(unwatched.get());

  // The one under way is waited for: unwatching it returns once it has finished, ended already.
  EXPECT_FALSE(watcher->unwatch(slow));
  // Unwatched, the other is never called: a call queued after its hang-up runs, and it did not.
  living.peer.reset();
  std::promise<void> after;
  watcher->callSoon([&after] { after.set_value(); });
  ASSERT_EQ(after.get_future().wait_for(EVENTUALLY), std::future_status::ready);
  EXPECT_EQ(livingCalls.load(), 0);
}

}  // namespace
}  // namespace ipcpoke
