// Storms of bad frames against the manager and against a service process, each bad frame from a
// connection of its own, many times over: the sender is cut off without an answer, every
// descriptor it attached is closed, the real ipcpoke keeps being served in the middle of the storm
// and after it, and the attacked process ends the storm holding what it held before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "support/process_figures.h"
#include "wire/frame.h"
#include "transport/socket_wait.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::PrivateSystem;

constexpr int ROUNDS = 200;
// How often, in rounds, the real tool is run in the middle of the storm.
constexpr int TOOL_EVERY = 50;
// A process that took the claimed lengths at their word would reserve gigabytes for them; this
// bounds what it actually kept, with room for the working memory of the allocator (a sanitizer's
// quarantine holds on to tens of megabytes in such a storm).
constexpr size_t PEAK_GROWTH_BOUND_KB = 256 * 1024;

const std::u16string INTERFACE = u"t.ISteady";

// What one bad peer sends on its own connection.
struct BadPeer {
  const char* what;
  std::vector<uint8_t> bytes;
  int descriptors = 0;   // copies of one socket end, riding on the first byte
  bool hangsUp = false;  // the peer closes as soon as it has sent, so there is no drop to see
};

std::vector<uint8_t> withByte(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

std::vector<uint8_t> withLength(std::vector<uint8_t> bytes, uint32_t length) {
  for (int i = 0; i < 4; ++i) bytes[12 + i] = static_cast<uint8_t>(length >> (8 * i));
  return bytes;
}

std::vector<uint8_t> garbage(size_t size) {
  std::vector<uint8_t> bytes(size);
  uint32_t state = 0x2545F491;
  for (uint8_t& byte : bytes) {
    state = state * 1664525 + 1013904223;
    byte = static_cast<uint8_t>(state >> 24);
  }
  bytes[0] = 0xA5;  // never the first byte of the magic
  return bytes;
}

// Every way of being wrong, built around one good frame of the kind the receiver expects.
std::vector<BadPeer> badPeersAround(const std::vector<uint8_t>& good, size_t lengthLimit) {
  return {
      {"a length field far beyond the limit", withLength(good, 0xFFFFFFF0u)},
      {"a length field one past the limit", withLength(good, uint32_t(lengthLimit + 1))},
      {"garbage", garbage(256)},
      {"a wrong magic", withByte(good, 0, 'X')},
      {"a wrong version", withByte(good, 4, FRAME_VERSION + 1)},
      {"a frame cut short by the end of the stream",
       std::vector<uint8_t>(good.begin(), good.end() - 1), 0, true},
      {"half a header, then the end of the stream",
       std::vector<uint8_t>(good.begin(), good.begin() + 9), 0, true},
      {"three descriptors on a good frame", good, 3},
      {"forty descriptors on a good frame", good, 40},
  };
}

// A process under attack and how to reach it.
struct Target {
  const char* what;
  pid_t pid;
  std::function<UniqueFd()> open;  // a fresh connection to it
  QuietProbe probe;
  std::vector<BadPeer> peers;
};

void expectToolServed(const PrivateSystem& system) {
  harness::expectToolCases(system,
                           {{{"list"}, "Found 1 services:\n0\tsteady: [t.ISteady]\n", "", 0},
                            {{"call", "steady", "1", "i32", "7"},
                             harness::resultLine(harness::requestOf(INTERFACE, {7})),
                             "",
                             0}});
}

void storm(const PrivateSystem& system, const Target& target) {
  SCOPED_TRACE(target.what);
  const ProcessFigures before = quietFiguresOf(target.pid, target.probe);
  ASSERT_NE(before.descriptors, 0u);
  for (int round = 0; round < ROUNDS; ++round) {
    for (const BadPeer& peer : target.peers) {
      SCOPED_TRACE(peer.what);
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      UniqueFd kept(pair[0]);
      UniqueFd given(pair[1]);
      UniqueFd connection = target.open();
      ASSERT_TRUE(connection.valid());
      ASSERT_TRUE(sendWithDescriptors(connection.get(), peer.bytes, given.get(), peer.descriptors));
      given.reset();
      if (peer.hangsUp) {
        connection.reset();
      } else {
        ASSERT_TRUE(closedWithoutAnswer(connection.get())) << "round " << round;
      }
      // The kept end hears the hang-up only once every copy that travelled is closed too.
      ASSERT_EQ(waitFor(kept.get(), POLLIN, harness::STARTUP_DEADLINE_MS), DEAD_OBJECT);
    }
    if (round % TOOL_EVERY == 0) expectToolServed(system);
  }
  expectToolServed(system);

  const ProcessFigures after = settledFiguresOf(target.pid, before.descriptors, target.probe);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_LT(after.vmHwmKb - before.vmHwmKb, PEAK_GROWTH_BOUND_KB);
  const std::string figures = describeChange(before, after);
  std::cout << "bad-frame storm on the " << target.what << " (" << ROUNDS * target.peers.size()
            << " bad peers): " << figures << std::endl;
  ::testing::Test::RecordProperty(std::string(target.what) + " figures", figures);
}

TEST(BadFramesTest, StormsCostTheManagerAndAServiceNothing) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady"}));
  const std::string socketPath = system.socketPath();
  UniqueFd lookups = connectToManager(socketPath);
  ASSERT_TRUE(lookups.valid());
  const int lookupFd = lookups.get();

  const Target targets[] = {
      {"manager", system.manager()->pid(), [&] { return connectToManager(socketPath); },
       [&] { return answeringManagerConnection(socketPath); },
       badPeersAround(frameOf(FRAME_LOOKUP, 0, string16Payload(u"steady")), MAX_MANAGER_REQUEST)},
      {"service process", system.service(0)->pid(), [&] { return lookUpRaw(lookupFd, u"steady"); },
       [&] { return answeringServiceConnection(lookupFd, u"steady"); },
       badPeersAround(frameOf(FRAME_TRANSACTION, 1, string16Payload(INTERFACE)),
                      MAX_TRANSACTION_PAYLOAD)},
  };
  for (const Target& target : targets) storm(system, target);
}

// The service host once read its clients without looking at ancillary data: a transaction that
// came with descriptors was answered like any other, while the protocol has no descriptor on a
// service connection and the peer that sends one is to be cut off.
TEST(BadFramesTest, ServiceDropsAClientWhoseTransactionCarriesDescriptors) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady"}));
  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd offender = lookUpRaw(lookups.get(), u"steady");
  ASSERT_TRUE(offender.valid());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd kept(pair[0]);
  UniqueFd given(pair[1]);
  ASSERT_TRUE(sendWithDescriptors(
      offender.get(), frameOf(FRAME_TRANSACTION, 1, string16Payload(INTERFACE)), given.get(), 2));
  given.reset();
  EXPECT_TRUE(closedWithoutAnswer(offender.get()));
  EXPECT_EQ(waitFor(kept.get(), POLLIN, harness::STARTUP_DEADLINE_MS), DEAD_OBJECT);
  expectToolServed(system);
}

// The service host once ended a client connection with close() alone. While another copy of its
// end lived on (the manager's own copy in the moment after it sent it, or a child the service
// forked), the client did not hear the drop and the host's epoll set kept watching the closed
// descriptor; when that entry's poll then dropped the last reference, the kernel deferred the
// socket's release until the idle host next woke, so under load a dropped client now and then
// waited out its whole time-out. The copy taken here stands for any such holder, for as long as
// the test needs. The host leaves the shutdown out only for a client that closed its end; one
// that only stopped sending still reads, and must hear the end too.
TEST(BadFramesTest, DroppedClientHearsItAtOnceWhileACopyOfTheServiceEndLives) {
  struct Case {
    const char* what;
    std::function<bool(int)> offend;
  };
  const Case cases[] = {
      {"sends bytes that are no frame",
       [](int fd) { return sendWithDescriptors(fd, garbage(64), -1, 0); }},
      {"shuts down its sending side", [](int fd) { return shutdown(fd, SHUT_WR) == 0; }},
  };
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady"}));
  const pid_t service = system.service(0)->pid();
  UniqueFd lookups = connectToManager(system.socketPath());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd dropped = answeringServiceConnection(lookups.get(), u"steady");
    ASSERT_TRUE(dropped.valid());
    bool allowed = false;
    std::vector<UniqueFd> copies = copiesOfSocketsOf(service, &allowed);
    if (!allowed) GTEST_SKIP() << "taking copies of another process's descriptors is not allowed here";

    ASSERT_TRUE(c.offend(dropped.get()));
    EXPECT_TRUE(closedWithoutAnswer(dropped.get()));
    EXPECT_EQ(watchedButClosedOf(service), std::vector<int>{});
    copies.clear();
  }
  expectToolServed(system);
}

}  // namespace
}  // namespace ipcpoke::hostile
