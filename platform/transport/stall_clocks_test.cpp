/*
 * Drives StallClocks with times the tests choose, so that time-outs pass without waiting. Peers
 * plays the owner: it keeps a StallState per slot, and its expire() supplies the find and drop
 * callbacks, recording each drop and forgetting the peer. The tests start clocks, change states,
 * move time on and compare the drops and the wait that expire() answers.
 */
#include "transport/stall_clocks.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "support/fake_peer_clock.h"

namespace ipcpoke {
namespace {

using support::FakePeerClock;

// Peers by slot, and the drops the clocks asked for, as "slot:kind".
struct Peers {
  std::map<uint64_t, StallState> states;
  std::vector<std::string> dropped;

  int expire(StallClocks& clocks, int64_t now) {
    return clocks.expire(
        now,
        [&](PeerKey key) -> const StallState* {
          auto found = states.find(key.slot);
          return found == states.end() ? nullptr : &found->second;
        },
        [&](PeerKey key, Stall stall) {
          dropped.push_back(std::to_string(key.slot) + (stall == Stall::SILENT ? ":silent" : ":partial"));
          // StallClocks::expire() is done with the state pointer before it calls drop, so the
          // state can be erased here.
          states.erase(key.slot);
        });
  }
};

TEST(StallClocksTest, ASilentPeerIsDueAtItsTimeOutAndOneThatSpokeIsNot) {
  FakePeerClock clock;
  StallClocks clocks(100);
  Peers peers;
  // Starts are 10 ms apart, so counted from the first the clocks end at 100, 110 and 120; the loop
  // leaves the time at 30.
  for (uint64_t slot : {1, 2, 3}) {
    peers.states[slot];
    clocks.started({slot, 0}, clock.nowMs());
    clock.advance(10);
  }
  StallClocks::requestArrived(&peers.states[2]);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), 70);  // slot 1 began 30 ms ago
  clock.advance(69);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), 1);
  EXPECT_TRUE(peers.dropped.empty());
  clock.advance(1);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), 10);  // slot 2's clock, passed over when due
  clock.advance(10);
  // At 110 slot 2's entry is popped without a drop, leaving slot 3's: 120 - 110 = 10.
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), 10);
  clock.advance(10);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), -1);
  EXPECT_EQ(peers.dropped, (std::vector<std::string>{"1:silent", "3:silent"}));
  EXPECT_EQ(peers.states.count(2), 1u);
}

TEST(StallClocksTest, APartialRequestIsDueUnlessItEndedOrTheDaemonHeldItBack) {
  FakePeerClock clock;
  StallClocks clocks(100);
  Peers peers;
  for (uint64_t slot : {1, 2, 3, 4}) {
    StallState& state = peers.states[slot];
    StallClocks::requestArrived(&state);
    clocks.noteReceived({slot, 0}, &state, true, clock.nowMs());
  }
  // 2 finished its request; 3 finished it and began another later; 4 is held back by the daemon.
  StallClocks::requestArrived(&peers.states[2]);
  clocks.noteReceived({2, 0}, &peers.states[2], false, clock.nowMs());
  clock.advance(50);
  StallClocks::requestArrived(&peers.states[3]);
  // Slot 3 now has two entries, begun at 0 and 50. Its state matches only the second, so the one
  // due at 100 is passed over and the next ends at 150.
  clocks.noteReceived({3, 0}, &peers.states[3], true, clock.nowMs());
  // Not waiting sets partialSinceMs to 0, so slot 4's queued entry no longer matches.
  clocks.noteReceived({4, 0}, &peers.states[4], true, clock.nowMs(), false);
  clock.advance(50);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), 50);
  EXPECT_EQ(peers.dropped, (std::vector<std::string>{"1:partial"}));
  clock.advance(50);
  EXPECT_EQ(peers.expire(clocks, clock.nowMs()), -1);
  EXPECT_EQ(peers.dropped, (std::vector<std::string>{"1:partial", "3:partial"}));
}

TEST(StallClocksTest, APeerGoneBeforeItsClockEndsIsPassedOver) {
  StallClocks clocks(10);
  Peers peers;
  peers.states[7];
  clocks.started({7, 0}, 5);
  peers.states.erase(7);
  EXPECT_EQ(peers.expire(clocks, 100), -1);
  EXPECT_TRUE(peers.dropped.empty());
}

// A time-out of the largest value once overflowed when added to the clock's start, and a wait of
// more than INT_MAX ms was cut to an int.
TEST(StallClocksTest, RegressionAVeryLongTimeOutNeitherOverflowsNorEndsAtOnce) {
  // With INT_MAX + 5 the wait left is INT_MAX - 995; for the other two endOf() stops at INT64_MAX
  // and the wait is clamped to INT_MAX.
  for (int64_t timeout : {int64_t(INT_MAX) + 5, INT64_MAX - 1, INT64_MAX}) {
    StallClocks clocks(timeout);
    Peers peers;
    peers.states[1];
    clocks.started({1, 0}, 1000);
    EXPECT_GE(peers.expire(clocks, 2000), INT_MAX - 1000) << timeout;
    EXPECT_TRUE(peers.dropped.empty()) << timeout;
  }
}

TEST(StallClocksTest, NoTimeOutNeverDrops) {
  StallClocks clocks(0);
  Peers peers;
  peers.states[1];
  // With a time-out of 0 started() queues nothing, and expire() returns before comparing times.
  clocks.started({1, 0}, 0);
  EXPECT_EQ(peers.expire(clocks, INT64_MAX), -1);
  EXPECT_TRUE(peers.dropped.empty());
}

}  // namespace
}  // namespace ipcpoke
