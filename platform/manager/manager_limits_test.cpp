// The manager's limits, each reached with a handful of connections: the real event loop runs on a
// thread of this process with small limits, and its event sink says what it decided. No case needs
// root or a high descriptor limit.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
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
using hostile::FrameReader;
using hostile::receiveFrame;
using hostile::sendWithDescriptors;
using hostile::string16Payload;
using support::InProcessManager;
using support::RecordedEvent;

// Only turns a slot that never comes back into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

// Sends one request about `name` and answers the status its reply carries.
status_t ask(int fd, uint8_t kind, uint32_t arg, const std::u16string& name) {
  if (!sendWithDescriptors(fd, frameOf(kind, arg, string16Payload(name)), -1, 0)) {
    return DEAD_OBJECT;
  }
  Frame reply;
  UniqueFd handed;
  status_t status = receiveFrame(fd, FrameRole::MANAGER_CLIENT, &reply, &handed);
  if (status != OK) return status;
  if (reply.header.kind != (kind | FRAME_REPLY_BIT)) return PROTOCOL_ERROR;
  return status_t(reply.header.arg);
}

status_t registerName(int fd, const std::u16string& name) {
  return ask(fd, FRAME_REGISTER, 1, name);
}

status_t lookUp(int fd, const std::u16string& name) { return ask(fd, FRAME_LOOKUP, 0, name); }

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

// A peer that stops reading is dropped once what waits for it passes its queue limit, whether it
// asked for the replies or, as a monitor, for events that others cause; everyone else is served.
TEST(ManagerLimitsTest, APeerThatDoesNotReadIsDroppedAtItsQueueLimit) {
  struct Case {
    const char* what;
    // Makes the manager queue for `greedy`, which reads nothing more; `other` is another peer.
    std::function<void(int greedy, int other)> flood;
  };
  const Case cases[] = {
      {"a requester",
       [](int greedy, int) {
         // Far more answers than the kernel's socket buffers hold, so the rest must queue.
         const std::vector<uint8_t> one = frameOf(FRAME_LOOKUP, 0, string16Payload(u"missing"));
         std::vector<uint8_t> many;
         for (int i = 0; i < 40000; ++i) many.insert(many.end(), one.begin(), one.end());
         // The manager may drop the peer before every request is in.
         (void)sendWithDescriptors(greedy, many, -1, 0);
       }},
      {"a monitor",
       [](int greedy, int other) {
         ASSERT_TRUE(sendWithDescriptors(greedy, frameOf(FRAME_MONITOR, 0, {}), -1, 0));
         Frame reply;
         ASSERT_EQ(receiveFrame(greedy, FrameRole::MANAGER_CLIENT, &reply, nullptr), OK);
         ASSERT_EQ(reply.header.kind, FRAME_MONITOR_REPLY);
         // Each lookup is an event of about 2 KB for the monitor: far more than the kernel holds.
         const std::u16string longName(1000, u'm');
         for (int i = 0; i < 1000; ++i) ASSERT_EQ(lookUp(other, longName), NAME_NOT_FOUND);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerLimits limits;
    limits.maxQueuedBytes = 1024;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    UniqueFd greedy = connectToManager(manager.socketPath());
    UniqueFd other = connectToManager(manager.socketPath());
    ASSERT_TRUE(greedy.valid() && other.valid());
    c.flood(greedy.get(), other.get());
    std::unique_ptr<RecordedEvent> dropped =
        manager.waitForEvent(kindIs(ManagerEventKind::PEER_DROPPED));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->reason, std::string("not reading its replies"));
    EXPECT_EQ(lookUp(other.get(), u"missing"), NAME_NOT_FOUND);
    EXPECT_TRUE(answeringManagerConnection(manager.socketPath()).valid());
  }
}

// A registrant that does not take its CONNECT frames costs its clients an answer, not its name:
// past its queued-descriptor limit a lookup of it is LIMIT_REACHED, and once it reads again it
// gets every connection handed out and is looked up as before.
TEST(ManagerLimitsTest, ARegistrantThatDoesNotReadCostsItsClientsAnAnswer) {
  ManagerLimits limits;
  limits.maxQueuedFds = 4;
  InProcessManager manager(limits);
  ASSERT_TRUE(manager.running());
  UniqueFd service = connectToManager(manager.socketPath());
  UniqueFd client = connectToManager(manager.socketPath());
  ASSERT_TRUE(service.valid() && client.valid());
  ASSERT_EQ(registerName(service.get(), u"wedged"), OK);
  size_t connected = 0;
  status_t last = OK;
  // The kernel takes some hundreds of CONNECT frames before the manager must queue any; the
  // bound only stops a manager that never refuses.
  for (int i = 0; i < 100000 && last == OK; ++i) {
    last = lookUp(client.get(), u"wedged");
    if (last == OK) ++connected;
  }
  EXPECT_EQ(last, LIMIT_REACHED);
  EXPECT_GE(connected, limits.maxQueuedFds);
  std::unique_ptr<RecordedEvent> refused =
      manager.waitForEvent(kindIs(ManagerEventKind::LOOKUP_REFUSED));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->name, u"wedged");
  EXPECT_EQ(refused->status, LIMIT_REACHED);

  // Frames only are counted: the reader keeps one descriptor of a read that brought several.
  FrameReader reader(service.get(), FrameRole::MANAGER_CLIENT);
  for (size_t i = 0; i < connected; ++i) {
    Frame frame;
    ASSERT_EQ(reader.next(&frame), OK) << "CONNECT " << i << " of " << connected;
    ASSERT_EQ(frame.header.kind, FRAME_CONNECT);
  }
  EXPECT_EQ(lookUp(client.get(), u"wedged"), OK);
  Frame frame;
  EXPECT_EQ(reader.next(&frame), OK);
  EXPECT_EQ(frame.header.kind, FRAME_CONNECT);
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
