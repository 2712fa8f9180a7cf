// The manager's limits, each reached with a handful of connections: the real event loop runs on a
// thread of this process with small limits, and its event sink says what it decided. No case needs
// root or a high descriptor limit.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile/raw_peer.h"
#include "manager/limits.h"
#include "manager/manager.h"
#include "support/in_process_manager.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {
namespace {

using hostile::answeringManagerConnection;
using hostile::closedWithoutAnswer;
using hostile::connectToManager;
using hostile::frameOf;
using hostile::receiveFrame;
using hostile::sendWithDescriptors;
using hostile::string16Payload;
using support::InProcessManager;
using support::RecordedEvent;

// Only turns a slot that never comes back into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

status_t registerName(int fd, const std::u16string& name) {
  if (!sendWithDescriptors(fd, frameOf(FRAME_REGISTER, 1, string16Payload(name)), -1, 0)) {
    return DEAD_OBJECT;
  }
  Frame reply;
  status_t status = receiveFrame(fd, FrameRole::MANAGER_CLIENT, &reply, nullptr);
  if (status != OK) return status;
  if (reply.header.kind != FRAME_REGISTER_REPLY) return PROTOCOL_ERROR;
  return status_t(reply.header.arg);
}

auto kindIs(ManagerEventKind kind) {
  return [kind](const RecordedEvent& event) { return event.kind == kind; };
}

bool servedEventually(const InProcessManager& manager) {
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; monotonicMs() < deadline; usleep(1000)) {
    if (answeringManagerConnection(manager.socketPath()).valid()) return true;
  }
  return false;
}

TEST(ManagerLimitsTest, APeerPastAConnectionLimitIsClosedAtOnceAndTheSlotComesBack) {
  struct Case {
    const char* what;
    size_t ManagerLimits::*limit;
    const char* reason;
  };
  const Case cases[] = {
      {"total", &ManagerLimits::maxConnections, "too many connections"},
      {"per uid", &ManagerLimits::maxConnectionsPerUid, "too many connections for this uid"},
  };
  constexpr size_t LIMIT = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerLimits limits;
    limits.*c.limit = LIMIT;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < LIMIT; ++i) {
      held.push_back(answeringManagerConnection(manager.socketPath()));
      ASSERT_TRUE(held.back().valid()) << "connection " << i;
    }
    UniqueFd over = connectToManager(manager.socketPath());
    ASSERT_TRUE(over.valid());
    EXPECT_TRUE(closedWithoutAnswer(over.get()));
    std::unique_ptr<RecordedEvent> refused =
        manager.waitForEvent(kindIs(ManagerEventKind::CONNECTION_REFUSED));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, c.reason);
    EXPECT_EQ(refused->uid, geteuid());
    EXPECT_EQ(refused->pid, getpid());

    held.pop_back();
    EXPECT_TRUE(servedEventually(manager));
    EXPECT_EQ(manager.stop(), OK);
  }
}

TEST(ManagerLimitsTest, AConnectionHoldsAtMostItsNameLimit) {
  ManagerLimits limits;
  limits.maxNamesPerConnection = 2;
  InProcessManager manager(limits);
  ASSERT_TRUE(manager.running());
  UniqueFd service = connectToManager(manager.socketPath());
  ASSERT_TRUE(service.valid());
  EXPECT_EQ(registerName(service.get(), u"first"), OK);
  EXPECT_EQ(registerName(service.get(), u"second"), OK);
  EXPECT_EQ(registerName(service.get(), u"third"), LIMIT_REACHED);
  // The limit is the connection's, not the manager's.
  UniqueFd other = connectToManager(manager.socketPath());
  EXPECT_EQ(registerName(other.get(), u"third"), OK);

  std::unique_ptr<RecordedEvent> refused =
      manager.waitForEvent(kindIs(ManagerEventKind::REGISTRATION_REFUSED));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->name, u"third");
  EXPECT_EQ(refused->status, LIMIT_REACHED);
  std::vector<std::u16string> registered;
  for (const RecordedEvent& event : manager.events()) {
    if (event.kind == ManagerEventKind::REGISTERED) registered.push_back(event.name);
  }
  EXPECT_EQ(registered, (std::vector<std::u16string>{u"first", u"second", u"third"}));
}

TEST(ManagerLimitsTest, StalledPeersAreDroppedWhateverTheyHoldBack) {
  struct Case {
    const char* what;
    size_t bytesSent;  // of a LOOKUP frame
    const char* reason;
  };
  const std::vector<uint8_t> lookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"name"));
  const Case cases[] = {
      {"silent", 0, "sent nothing in time"},
      {"one byte", 1, "held a partial request too long"},
      {"half a header", FRAME_HEADER_SIZE / 2, "held a partial request too long"},
      {"a header without its payload", FRAME_HEADER_SIZE, "held a partial request too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerLimits limits;
    // Long enough that a loaded machine still delivers the first request in time.
    limits.stalledPeerTimeoutMs = 300;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    // A peer that never sent a whole request is silent however much of one it sent; the
    // partial cases have one answered first.
    UniqueFd stalled = c.bytesSent == 0 ? connectToManager(manager.socketPath())
                                        : answeringManagerConnection(manager.socketPath());
    ASSERT_TRUE(stalled.valid());
    if (c.bytesSent > 0) {
      std::vector<uint8_t> part(lookup.begin(), lookup.begin() + c.bytesSent);
      ASSERT_TRUE(sendWithDescriptors(stalled.get(), part, -1, 0));
    }
    EXPECT_TRUE(closedWithoutAnswer(stalled.get()));
    std::unique_ptr<RecordedEvent> dropped =
        manager.waitForEvent(kindIs(ManagerEventKind::PEER_DROPPED));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->reason, c.reason);
  }
}

TEST(ManagerLimitsTest, ARequesterThatDoesNotReadIsDroppedAtItsQueueLimit) {
  ManagerLimits limits;
  limits.maxQueuedBytes = 1024;
  InProcessManager manager(limits);
  ASSERT_TRUE(manager.running());
  UniqueFd greedy = connectToManager(manager.socketPath());
  ASSERT_TRUE(greedy.valid());
  // Far more answers than the kernel's socket buffers hold, so the rest must queue.
  const std::vector<uint8_t> one = frameOf(FRAME_LOOKUP, 0, string16Payload(u"missing"));
  std::vector<uint8_t> many;
  for (int i = 0; i < 40000; ++i) many.insert(many.end(), one.begin(), one.end());
  // The manager may drop the peer before every request is in.
  (void)sendWithDescriptors(greedy.get(), many, -1, 0);
  std::unique_ptr<RecordedEvent> dropped =
      manager.waitForEvent(kindIs(ManagerEventKind::PEER_DROPPED));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->reason, std::string("not reading its replies"));
  // Everyone else is still served.
  EXPECT_TRUE(answeringManagerConnection(manager.socketPath()).valid());
}

// A listener the manager cannot accept on (here a socket that never listened, so each accept
// fails) is taken out of the loop and tried again every tenth of a second; the pause is reported
// once, not once per try, so a long shortage cannot flood the log.
TEST(ManagerLimitsTest, AListenerThatCannotAcceptIsPausedAndReportedOnce) {
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(listener.valid() && stop.valid());
  std::mutex mutex;
  std::vector<std::string> pauses;
  Manager manager(listener.get(), ManagerLimits(), [&](const ManagerEvent& event) {
    std::lock_guard<std::mutex> hold(mutex);
    if (event.kind == ManagerEventKind::ACCEPTS_PAUSED) pauses.emplace_back(event.reason);
  });
  status_t result = NOT_CONNECTED;
  std::thread loop([&] { result = manager.run(stop.get()); });
  // Long enough for several tries; the count below holds however long it runs.
  usleep(600 * 1000);
  uint64_t one = 1;
  ASSERT_EQ(write(stop.get(), &one, sizeof(one)), ssize_t(sizeof(one)));
  loop.join();
  EXPECT_EQ(result, OK);
  EXPECT_EQ(pauses, std::vector<std::string>{"accept failed"});
}

}  // namespace
}  // namespace ipcpoke
