// The manager's limits, each reached with a handful of connections: the real event loop runs on a
// thread of this process with small limits, and its event sink says what it decided. Connections
// made with connectAs() stand for users other than the test's own, whose uid has reserved room, so
// the bounds on uids without it are reached too. No case needs root or a high descriptor limit.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_peer.h"
#include "manager/limits.h"
#include "manager/manager.h"
#include "support/fake_peer_clock.h"
#include "support/in_process_manager.h"
#include "support/process_figures.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {
namespace {

using support::answeringManagerConnection;
using support::FakePeerClock;
using support::closedWithoutAnswer;
using support::connectToManager;
using support::frameOf;
using support::FrameReader;
using support::lookUpRaw;
using support::managerAnswers;
using support::receiveFrame;
using support::sendWithDescriptors;
using support::string16Payload;
using support::InProcessManager;
using support::RecordedEvent;

// Only turns a slot that never comes back into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

// Users without reserved room: neither root nor a uid the tests run as.
constexpr uid_t USER_A = 61001;
constexpr uid_t USER_B = 61002;
constexpr uid_t USER_C = 61003;
constexpr uid_t USER_D = 61004;

// A budget small enough to reach with a handful of connections: one uid without reserved room may
// hold 4 descriptors (the floor, more than 16/16) and all of them together 8 (16/2).
constexpr size_t PER_UID = 4;
constexpr size_t SHARED = 8;
ManagerLimits smallBudget() {
  ManagerLimits limits;
  limits.descriptorBudget = 16;
  limits.minDescriptorsPerUid = PER_UID;
  return limits;
}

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

// A connection as `uid` that the manager accepted and answered; invalid otherwise.
UniqueFd answeringConnectionAs(InProcessManager& manager, uid_t uid) {
  UniqueFd fd = manager.connectAs(uid);
  if (fd.valid() && !managerAnswers(fd.get())) fd.reset();
  return fd;
}

// A peer's close reaches the manager in its own time: what it held comes back once it has.
bool servedEventuallyAs(InProcessManager& manager, uid_t uid) {
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; monotonicMs() < deadline; usleep(1000)) {
    if (answeringConnectionAs(manager, uid).valid()) return true;
  }
  return false;
}

// A connection as `uid` is closed at accept for want of descriptors for its uid.
void expectRefusedForDescriptors(InProcessManager& manager, uid_t uid) {
  UniqueFd over = manager.connectAs(uid);
  ASSERT_TRUE(over.valid());
  EXPECT_TRUE(closedWithoutAnswer(over.get()));
  std::unique_ptr<RecordedEvent> refused = manager.waitForEvent([uid](const RecordedEvent& event) {
    return event.kind == ManagerEventKind::CONNECTION_REFUSED && event.uid == uid;
  });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, "too many descriptors held for this uid");
}

// `count` LOOKUP requests of `name` in one write, their answers left unread.
void sendLookups(int fd, const std::u16string& name, size_t count) {
  const std::vector<uint8_t> one = frameOf(FRAME_LOOKUP, 0, string16Payload(name));
  std::vector<uint8_t> all;
  for (size_t i = 0; i < count; ++i) all.insert(all.end(), one.begin(), one.end());
  ASSERT_TRUE(sendWithDescriptors(fd, all, -1, 0));
}

// The answers of `count` lookups, in order, read with their descriptors.
std::vector<status_t> lookupAnswers(int fd, size_t count) {
  FrameReader reader(fd, FrameRole::MANAGER_CLIENT);
  std::vector<status_t> answers;
  for (size_t i = 0; i < count; ++i) {
    Frame reply;
    UniqueFd end;
    status_t status = reader.next(&reply, &end);
    answers.push_back(status != OK ? status : status_t(reply.header.arg));
  }
  return answers;
}

TEST(ManagerLimitsTest, APeerPastAConnectionLimitIsClosedAtOnceAndTheSlotComesBack) {
  struct Case {
    const char* what;
    size_t ManagerLimits::*limit;
    const char* reason;
    bool otherUidServed;  // while the test's own uid is at the limit
  };
  const Case cases[] = {
      {"total", &ManagerLimits::maxConnections, "too many connections", false},
      {"per uid", &ManagerLimits::maxConnectionsPerUid, "too many connections for this uid", true},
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
    UniqueFd other = manager.connectAs(USER_A);
    ASSERT_TRUE(other.valid());
    EXPECT_TRUE(c.otherUidServed ? managerAnswers(other.get()) : closedWithoutAnswer(other.get()));
    other.reset();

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

// The stalls both tests below reach: how much of a LOOKUP frame the peer sends, and the reason
// it is dropped for.
struct StallCase {
  const char* what;
  size_t bytesSent;
  const char* reason;
};
const StallCase STALL_CASES[] = {
    {"silent", 0, "sent nothing in time"},
    {"one byte", 1, "held a partial request too long"},
    {"half a header", FRAME_HEADER_SIZE / 2, "held a partial request too long"},
    {"a header without its payload", FRAME_HEADER_SIZE, "held a partial request too long"},
};

// A connection that stalls as `c` says. A peer that never sent a whole request is silent however
// much of one it sent; the partial cases have one answered first. Invalid when it failed.
UniqueFd stallAs(const InProcessManager& manager, const StallCase& c) {
  UniqueFd stalled = c.bytesSent == 0 ? connectToManager(manager.socketPath())
                                      : answeringManagerConnection(manager.socketPath());
  const std::vector<uint8_t> lookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"name"));
  std::vector<uint8_t> part(lookup.begin(), lookup.begin() + c.bytesSent);
  if (stalled.valid() && c.bytesSent > 0 && !sendWithDescriptors(stalled.get(), part, -1, 0)) {
    stalled.reset();
  }
  return stalled;
}

TEST(ManagerLimitsTest, StalledPeersAreDroppedWhateverTheyHoldBack) {
  for (const StallCase& c : STALL_CASES) {
    SCOPED_TRACE(c.what);
    ManagerLimits limits;
    // Long enough that a loaded machine still delivers the first request in time.
    limits.stalledPeerTimeoutMs = 300;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    UniqueFd stalled = stallAs(manager, c);
    ASSERT_TRUE(stalled.valid());
    EXPECT_TRUE(closedWithoutAnswer(stalled.get()));
    std::unique_ptr<RecordedEvent> dropped =
        manager.waitForEvent(kindIs(ManagerEventKind::PEER_DROPPED));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->reason, c.reason);
  }
}

// Whether `fd` has been closed by the manager, asked without waiting.
bool closedNow(int fd) {
  char byte;
  ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// The loop reads its clock at the top of every turn, and the answer to one request goes out
// before the next turn: once a second request on `poke` is answered, the loop has read the clock
// since the first was sent, and whatever was due then is dropped.
void letTheLoopReadItsClock(int poke) {
  ASSERT_TRUE(managerAnswers(poke));
  ASSERT_TRUE(managerAnswers(poke));
}

// The same stalls on an injected clock: dropped exactly when it reaches the time-out, not a
// millisecond before, without waiting it out.
TEST(ManagerLimitsTest, StalledPeersAreDroppedExactlyWhenTheClockReachesTheTimeOut) {
  for (const StallCase& c : STALL_CASES) {
    SCOPED_TRACE(c.what);
    FakePeerClock clock;
    ManagerLimits limits;
    InProcessManager manager(limits, PeerAccess::EVERY_UID, clock);
    ASSERT_TRUE(manager.running());
    UniqueFd stalled = stallAs(manager, c);
    ASSERT_TRUE(stalled.valid());
    // Accepted after the stalled peer, and answered only once its bytes were read: its clock
    // started at the clock's first reading.
    UniqueFd poke = answeringManagerConnection(manager.socketPath());
    ASSERT_TRUE(poke.valid());

    clock.advance(limits.stalledPeerTimeoutMs - 1);
    letTheLoopReadItsClock(poke.get());
    EXPECT_FALSE(closedNow(stalled.get()));
    for (const RecordedEvent& event : manager.events()) {
      EXPECT_NE(event.kind, ManagerEventKind::PEER_DROPPED) << event.reason;
    }

    clock.advance(1);
    letTheLoopReadItsClock(poke.get());
    EXPECT_TRUE(closedNow(stalled.get()));
    std::vector<std::string> drops;
    for (const RecordedEvent& event : manager.events()) {
      if (event.kind == ManagerEventKind::PEER_DROPPED) drops.push_back(event.reason);
    }
    EXPECT_EQ(drops, std::vector<std::string>{c.reason});
  }
}

// What a peer sent behind a WAIT waits with it, whole or half sent, on the manager and not on the
// peer: a WAIT with requests pipelined behind it (ipcpokectl wait A B sends every WAIT at once)
// was once dropped as holding a partial request at each time-out. Once the name comes, the
// requests behind go on, and a half-sent one's clock starts then.
TEST(ManagerLimitsTest, RequestsHeldBehindAWaitAreNoStall) {
  struct Case {
    const char* what;
    size_t bytesBehind;  // of a LOOKUP frame sent behind the WAIT
  };
  const std::vector<uint8_t> lookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"later"));
  const Case cases[] = {
      {"a whole request", lookup.size()},
      {"half a header", FRAME_HEADER_SIZE / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakePeerClock clock;
    ManagerLimits limits;
    InProcessManager manager(limits, PeerAccess::EVERY_UID, clock);
    ASSERT_TRUE(manager.running());
    UniqueFd waiter = answeringManagerConnection(manager.socketPath());
    UniqueFd registrant = answeringManagerConnection(manager.socketPath());
    ASSERT_TRUE(waiter.valid() && registrant.valid());
    std::vector<uint8_t> sent = frameOf(FRAME_WAIT, 0, string16Payload(u"later"));
    sent.insert(sent.end(), lookup.begin(), lookup.begin() + c.bytesBehind);
    ASSERT_TRUE(sendWithDescriptors(waiter.get(), sent, -1, 0));
    UniqueFd poke = answeringManagerConnection(manager.socketPath());
    ASSERT_TRUE(poke.valid());

    clock.advance(3 * limits.stalledPeerTimeoutMs);
    letTheLoopReadItsClock(poke.get());
    EXPECT_FALSE(closedNow(waiter.get()));

    ASSERT_EQ(registerName(registrant.get(), u"later"), OK);
    FrameReader reader(waiter.get(), FrameRole::MANAGER_CLIENT);
    Frame reply;
    UniqueFd end;
    ASSERT_EQ(reader.next(&reply, &end), OK);
    EXPECT_EQ(reply.header.kind, FRAME_WAIT_REPLY);
    EXPECT_EQ(status_t(reply.header.arg), OK);
    if (c.bytesBehind == lookup.size()) {
      ASSERT_EQ(reader.next(&reply, &end), OK);
      EXPECT_EQ(reply.header.kind, FRAME_LOOKUP_REPLY);
      EXPECT_EQ(status_t(reply.header.arg), OK);
      EXPECT_TRUE(end.valid());
    } else {
      clock.advance(limits.stalledPeerTimeoutMs - 1);
      letTheLoopReadItsClock(poke.get());
      EXPECT_FALSE(closedNow(waiter.get()));
      clock.advance(1);
      letTheLoopReadItsClock(poke.get());
      EXPECT_TRUE(closedNow(waiter.get()));
    }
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

// A registrant that stops reading keeps the service's end of each connection looked up until it
// reads again. Those of clients without reserved room were once charged to nobody, so four wedged
// registrants and one client pinned 16 descriptors at a budget of 16, the reserved half too; all
// of them together now hold at most one uid's share, and give it back when the ends leave.
TEST(ManagerLimitsTest, RegressionServiceEndsQueuedForWedgedRegistrantsHoldOneUidsShare) {
  // The clock moves past the settle interval before each lookup, so the client's own account
  // is settled whenever it looks full, and only the ends waiting for the registrants stop it.
  FakePeerClock clock;
  InProcessManager manager(smallBudget(), PeerAccess::EVERY_UID, clock);
  ASSERT_TRUE(manager.running());
  const std::u16string names[] = {u"wedged0", u"wedged1", u"wedged2", u"wedged3"};
  std::vector<UniqueFd> registrants;
  for (const std::u16string& name : names) {
    registrants.push_back(connectToManager(manager.socketPath()));
    ASSERT_TRUE(registrants.back().valid());
    ASSERT_EQ(registerName(registrants.back().get(), name), OK);
  }
  UniqueFd client = answeringConnectionAs(manager, USER_A);
  ASSERT_TRUE(client.valid());
  // Both ends of the client's connection are this process's.
  size_t baseline = support::figuresOf(getpid()).descriptors;
  for (const std::u16string& name : names) {
    // The kernel takes some hundreds of CONNECT frames into a registrant's socket before the
    // manager has to keep any; each answer's own end is read and closed at once.
    status_t last = OK;
    for (int i = 0; i < 100000 && last == OK; ++i) {
      clock.advance(1000);
      last = lookUp(client.get(), name);
    }
    EXPECT_EQ(last, LIMIT_REACHED);
  }
  EXPECT_LE(support::figuresOf(getpid()).descriptors, baseline + PER_UID);
  // The reserved uid is served beside them.
  UniqueFd healthy = connectToManager(manager.socketPath());
  ASSERT_EQ(registerName(healthy.get(), u"healthy"), OK);
  UniqueFd own = connectToManager(manager.socketPath());
  EXPECT_TRUE(lookUpRaw(own.get(), u"healthy").valid());

  // Once the ends have gone with their registrants, the client is served again.
  registrants.clear();
  status_t again = LIMIT_REACHED;
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; again != OK && monotonicMs() < deadline;
       usleep(1000)) {
    clock.advance(1000);
    again = lookUp(client.get(), u"healthy");
  }
  EXPECT_EQ(again, OK);
}

// A policy may let a uid without reserved room register. The service ends queued and sent to
// such a registrant were once charged to its uid unchecked: a client looking it up took it past
// its share, so that the registrant's own uid was refused at accept and its registration could
// be dropped for queued bytes. Its uid's bounds now hold: past them its clients get
// LIMIT_REACHED and it keeps its name; once it reads, it is looked up again.
TEST(ManagerLimitsTest, RegressionARegistrantOfAChargedUidIsHeldToItsShare) {
  InProcessManager manager(smallBudget(), PeerAccess::EVERY_UID, monotonicPeerClock(),
                           "[open]\nregister = user:61001\n");
  ASSERT_TRUE(manager.running());
  UniqueFd registrant = manager.connectAs(USER_A);
  ASSERT_TRUE(registrant.valid());
  ASSERT_EQ(registerName(registrant.get(), u"open"), OK);
  UniqueFd client = connectToManager(manager.socketPath());
  ASSERT_TRUE(client.valid());
  // The registrant's connection and each end sent to it and not read are its uid's.
  size_t served = 0;
  status_t last = OK;
  for (int i = 0; i < 100000 && last == OK; ++i) {
    last = lookUp(client.get(), u"open");
    if (last == OK) ++served;
  }
  EXPECT_EQ(last, LIMIT_REACHED);
  EXPECT_EQ(served, PER_UID - 1);
  for (const RecordedEvent& event : manager.events()) {
    EXPECT_NE(event.kind, ManagerEventKind::PEER_DROPPED) << event.reason;
  }
  // Read, the ends are the uid's no more.
  FrameReader reader(registrant.get(), FrameRole::MANAGER_CLIENT);
  for (size_t i = 0; i < served; ++i) {
    Frame frame;
    ASSERT_EQ(reader.next(&frame), OK);
    EXPECT_EQ(frame.header.kind, FRAME_CONNECT);
  }
  status_t again = LIMIT_REACHED;
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; again != OK && monotonicMs() < deadline;
       usleep(1000)) {
    again = lookUp(client.get(), u"open");
  }
  EXPECT_EQ(again, OK);
}

// A uid without reserved room holds at most its share of the descriptor budget, in connections
// and in descriptors sent to it and not read yet: past it a new connection of that uid is closed
// at accept, while another such uid and the reserved uid are served, and once it lets go it is
// served again.
TEST(ManagerLimitsTest, OneUidHoldsAtMostItsShareOfTheDescriptors) {
  struct Case {
    const char* what;
    // Makes USER_A hold PER_UID descriptors on connections kept in `held`.
    std::function<void(InProcessManager& manager, std::vector<UniqueFd>* held)> hold;
    // The answers then read from the first of them, in order.
    std::vector<status_t> answers;
  };
  const Case cases[] = {
      {"connections",
       [](InProcessManager& manager, std::vector<UniqueFd>* held) {
         for (size_t i = 0; i < PER_UID; ++i) {
           held->push_back(answeringConnectionAs(manager, USER_A));
           ASSERT_TRUE(held->back().valid()) << "connection " << i;
         }
       },
       {}},
      {"unread descriptors",
       [](InProcessManager& manager, std::vector<UniqueFd>* held) {
         held->push_back(manager.connectAs(USER_A));
         ASSERT_TRUE(held->back().valid());
         // The connection and three service connections are its four; the fourth lookup has no
         // room left.
         sendLookups(held->back().get(), u"held", PER_UID);
         std::unique_ptr<RecordedEvent> refused =
             manager.waitForEvent(kindIs(ManagerEventKind::LOOKUP_REFUSED));
         ASSERT_TRUE(refused);
         EXPECT_EQ(refused->uid, USER_A);
         EXPECT_EQ(refused->status, LIMIT_REACHED);
       },
       {OK, OK, OK, LIMIT_REACHED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessManager manager(smallBudget());
    ASSERT_TRUE(manager.running());
    UniqueFd service = connectToManager(manager.socketPath());
    ASSERT_TRUE(service.valid());
    ASSERT_EQ(registerName(service.get(), u"held"), OK);
    std::vector<UniqueFd> held;
    c.hold(manager, &held);
    if (HasFatalFailure()) return;

    expectRefusedForDescriptors(manager, USER_A);
    UniqueFd other = manager.connectAs(USER_B);
    ASSERT_TRUE(other.valid());
    EXPECT_TRUE(lookUpRaw(other.get(), u"held").valid());
    UniqueFd own = connectToManager(manager.socketPath());
    ASSERT_TRUE(own.valid());
    EXPECT_TRUE(lookUpRaw(own.get(), u"held").valid());

    if (!c.answers.empty()) {
      EXPECT_EQ(lookupAnswers(held[0].get(), c.answers.size()), c.answers);
    }
    held.clear();
    EXPECT_TRUE(servedEventuallyAs(manager, USER_A));
  }
}

// One connection of a uid without reserved room holds at most its few descriptors unread, though
// its uid has room for more; they come back as soon as it has read them. The reserved uid's
// connections are not bounded so.
TEST(ManagerLimitsTest, AConnectionWithoutReservedRoomHoldsFewDescriptorsUnread) {
  ManagerLimits limits;
  limits.maxHeldFdsPerConnection = 2;
  InProcessManager manager(limits);
  ASSERT_TRUE(manager.running());
  UniqueFd service = connectToManager(manager.socketPath());
  ASSERT_TRUE(service.valid());
  ASSERT_EQ(registerName(service.get(), u"held"), OK);
  struct Case {
    const char* what;
    UniqueFd fd;
    std::vector<status_t> answers;
  };
  Case cases[] = {
      {"another uid", manager.connectAs(USER_A), {OK, OK, LIMIT_REACHED}},
      {"the reserved uid", connectToManager(manager.socketPath()), {OK, OK, OK}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.fd.valid());
    sendLookups(c.fd.get(), u"held", c.answers.size());
    EXPECT_EQ(lookupAnswers(c.fd.get(), c.answers.size()), c.answers);
    // Everything sent to it is read now.
    EXPECT_EQ(lookUp(c.fd.get(), u"held"), OK);
  }
  UniqueFd second = manager.connectAs(USER_A);
  ASSERT_TRUE(second.valid());
  sendLookups(second.get(), u"held", 2);
  EXPECT_EQ(lookupAnswers(second.get(), 2), (std::vector<status_t>{OK, OK}));
}

// All uids without reserved room together hold at most the shared part of the budget: once they
// do, a further uid is closed at accept though it holds nothing, the reserved uid is still served,
// and a descriptor given back makes room for it.
TEST(ManagerLimitsTest, UidsWithoutReservedRoomShareHalfTheDescriptors) {
  struct Case {
    const char* what;
    std::vector<std::pair<uid_t, size_t>> connections;  // SHARED in all
  };
  const Case cases[] = {
      {"two uids at their bound", {{USER_A, PER_UID}, {USER_B, PER_UID}}},
      {"three uids below it", {{USER_A, 3}, {USER_B, 3}, {USER_C, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessManager manager(smallBudget());
    ASSERT_TRUE(manager.running());
    std::vector<UniqueFd> held;
    for (const auto& [uid, count] : c.connections) {
      for (size_t i = 0; i < count; ++i) {
        held.push_back(answeringConnectionAs(manager, uid));
        ASSERT_TRUE(held.back().valid()) << "uid " << uid << ", connection " << i;
      }
    }
    ASSERT_EQ(held.size(), SHARED);
    expectRefusedForDescriptors(manager, USER_D);
    EXPECT_TRUE(answeringManagerConnection(manager.socketPath()).valid());
    held.pop_back();
    EXPECT_TRUE(servedEventuallyAs(manager, USER_D));
  }
}

// The reply bytes left unread by a uid without reserved room are bounded for that uid and for all
// such uids together, below the bound of one connection: past either, the connection goes for its
// uid. The reserved uid is held only to the connection's bound.
TEST(ManagerLimitsTest, RepliesLeftUnreadAreBoundedPerUidAndShared) {
  constexpr size_t SMALL = 8192;
  struct Case {
    const char* what;
    size_t perUid;
    size_t shared;
    bool reserved;  // the flood comes from the test's own uid
    const char* reason;
  };
  const Case cases[] = {
      {"one uid's bound", SMALL, MAX_SHARED_QUEUED_BYTES, false, "its uid holds too many replies"},
      {"the shared bound", MAX_QUEUED_BYTES_PER_UID, SMALL, false,
       "its uid holds too many replies"},
      {"the reserved uid", SMALL, SMALL, true, "not reading its replies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerLimits limits;
    limits.maxQueuedBytes = 64 * 1024;
    limits.maxQueuedBytesPerUid = c.perUid;
    limits.maxSharedQueuedBytes = c.shared;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    UniqueFd greedy = c.reserved ? connectToManager(manager.socketPath())
                                 : manager.connectAs(USER_A);
    ASSERT_TRUE(greedy.valid());
    // Far more answers than the kernel's socket buffers hold, so the rest must queue; the
    // manager may drop the peer before every request is in.
    const std::vector<uint8_t> one = frameOf(FRAME_LOOKUP, 0, string16Payload(u"missing"));
    std::vector<uint8_t> many;
    for (int i = 0; i < 40000; ++i) many.insert(many.end(), one.begin(), one.end());
    (void)sendWithDescriptors(greedy.get(), many, -1, 0);
    std::unique_ptr<RecordedEvent> dropped =
        manager.waitForEvent(kindIs(ManagerEventKind::PEER_DROPPED));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->reason, c.reason);
    EXPECT_EQ(dropped->uid, c.reserved ? geteuid() : USER_A);
    // What it held went with it.
    EXPECT_TRUE(answeringConnectionAs(manager, USER_B).valid());
  }
}

// Connections of `uid` that each had one LIST answered and then sit idle, opened until the
// manager closes one at accept; answers how many it kept.
size_t holdIdleListers(InProcessManager& manager, uid_t uid, size_t most,
                       std::vector<UniqueFd>* held) {
  const std::vector<uint8_t> list = frameOf(FRAME_LIST, 0, {0xff, 0xff, 0xff, 0xff});
  for (size_t kept = 0; kept <= most; ++kept) {
    UniqueFd fd = manager.connectAs(uid);
    Frame reply;
    if (!fd.valid() || !sendWithDescriptors(fd.get(), list, -1, 0) ||
        receiveFrame(fd.get(), FrameRole::MANAGER_CLIENT, &reply, nullptr) != OK) {
      return kept;
    }
    held->push_back(std::move(fd));
  }
  return most + 1;
}

// Whatever the descriptor budget, uids without reserved room hold at most half of it, one of them
// at most three quarters of that half, so the other half stays for root and the registering uid.
// The per-uid floor of 384 once lifted one uid past the half below a budget of 768, and idle
// connections that had finished their request then kept root from listing for as long as they
// were held.
TEST(ManagerLimitsTest, ReservedRoomHoldsAtEveryBudget) {
  const size_t budgets[] = {MIN_DESCRIPTOR_BUDGET, 100, 256, 767, 1024};
  for (size_t budget : budgets) {
    SCOPED_TRACE(budget);
    ManagerLimits limits;
    limits.descriptorBudget = budget;
    InProcessManager manager(limits);
    ASSERT_TRUE(manager.running());
    UniqueFd service = connectToManager(manager.socketPath());
    ASSERT_TRUE(service.valid());
    ASSERT_EQ(registerName(service.get(), u"held"), OK);

    std::vector<UniqueFd> held;
    const size_t perUid = holdIdleListers(manager, USER_A, budget, &held);
    EXPECT_EQ(perUid, descriptorsPerUid(budget));
    EXPECT_LE(perUid, budget / 2 - budget / 8);
    size_t shared = perUid;
    for (uid_t uid = USER_B; shared <= budget; ++uid) {
      size_t kept = holdIdleListers(manager, uid, budget, &held);
      if (kept == 0) break;
      shared += kept;
    }
    EXPECT_EQ(shared, budget / 2);

    // The idle connections stay; root's list, lookup and registration are served beside them.
    UniqueFd root = connectToManager(manager.socketPath());
    ASSERT_TRUE(root.valid());
    EXPECT_EQ(ask(root.get(), FRAME_LIST, 0, u""), OK);
    EXPECT_TRUE(lookUpRaw(root.get(), u"held").valid());
    EXPECT_EQ(registerName(root.get(), u"late"), OK);
    EXPECT_TRUE(managerAnswers(held.front().get()));
    EXPECT_EQ(manager.stop(), OK);
  }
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
