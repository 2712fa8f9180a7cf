// The manager's protocol, case by case: the real event loop on a thread of this process, spoken
// to with raw frames from real sockets. What only the daemon process shows (its start-up checks,
// options, signals, log, and running out of its own descriptors) is in manager_daemon_test.cpp;
// the limits a peer can reach, with small ones, in manager_limits_test.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "manager/manager.h"
#include "support/frame_bytes.h"
#include "support/in_process_manager.h"
#include "support/manager_peer.h"
#include "support/process_figures.h"
#include "transport/socket_wait.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// Generous bound on any single wait, so a broken manager fails a test instead of hanging it.
constexpr int WAIT_MS = 20000;

using support::frameHeaderOf;
using support::frameOf;
using support::InProcessManager;
using support::joined;
using support::lookupUntilGone;
using support::nullString16Payload;
using support::RecordedEvent;
using support::string16Payload;
using Peer = support::ManagerPeer;

// The manager shares this process's descriptor table, so a count of it holds the manager's
// descriptors and the test's own: a case compares counts taken while it holds the same peers.
size_t descriptorsHere() { return support::figuresOf(getpid()).descriptors; }

class ManagerProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.running()); }
  void TearDown() override {
    // Whatever a case did to it, the loop still stops cleanly.
    EXPECT_EQ(manager_.stop(), OK);
    if (HasFailure()) {
      for (const RecordedEvent& event : manager_.events()) {
        std::fprintf(stderr, "manager event %u: uid %u pid %d status %d names %zu %s\n",
                     unsigned(event.kind), unsigned(event.uid), int(event.pid), int(event.status),
                     event.names, event.reason.c_str());
      }
    }
  }

  const std::string& socketPath() const { return manager_.socketPath(); }

  InProcessManager manager_;
};

TEST_F(ManagerProtocolTest, LookupHandsBothEndsOfAFreshConnection) {
  Peer service(socketPath());
  Peer client(socketPath());
  ASSERT_EQ(service.registerName(u"echo", 42), OK);

  UniqueFd clientEnd;
  ASSERT_EQ(client.lookup(u"echo", &clientEnd), OK);
  Frame connect;
  UniqueFd serviceEnd;
  ASSERT_EQ(service.receive(&connect, &serviceEnd), OK);
  EXPECT_EQ(connect.header.kind, FRAME_CONNECT);
  EXPECT_EQ(connect.header.arg, 42u);
  // The client's identity, as the kernel gave it to the manager: uid, gid, pid.
  std::vector<uint8_t> identity = {};
  for (uint32_t value : {uint32_t(getuid()), uint32_t(getgid()), uint32_t(getpid())}) {
    for (int shift = 0; shift < 32; shift += 8) identity.push_back(uint8_t(value >> shift));
  }
  EXPECT_EQ(connect.payload, identity);
  ASSERT_TRUE(clientEnd.valid() && serviceEnd.valid());

  const std::pair<int, int> directions[] = {{clientEnd.get(), serviceEnd.get()},
                                            {serviceEnd.get(), clientEnd.get()}};
  for (auto [from, to] : directions) {
    ASSERT_EQ(write(from, "ping", 4), 4);
    char got[4] = {};
    ASSERT_EQ(read(to, got, sizeof(got)), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
  }
  // The registration is reported with the registrant's identity (the daemon's log line for it is
  // shown in manager_daemon_test.cpp).
  std::unique_ptr<RecordedEvent> registered = manager_.waitForEvent([](const RecordedEvent& event) {
    return event.kind == ManagerEventKind::REGISTERED && event.name == u"echo";
  });
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->uid, geteuid());
  EXPECT_EQ(registered->pid, getpid());
}

// Requests may be pipelined: replies come one each, in order, and on a connection that holds
// names, CONNECT frames come between them. A service may look up its own name: its CONNECT, with
// the service's end, comes before the reply, with the client's.
TEST_F(ManagerProtocolTest, PipelinedRequestsAreAnsweredInOrderWithConnectsBetween) {
  Peer service(socketPath());
  const std::vector<uint8_t> batch = joined({frameOf(FRAME_REGISTER, 7, string16Payload(u"piped")),
                                              frameOf(FRAME_LOOKUP, 0, string16Payload(u"piped")),
                                              frameOf(FRAME_LOOKUP, 0, string16Payload(u"absent")),
                                              frameOf(FRAME_LIST, 0, nullString16Payload())});
  ASSERT_TRUE(service.sendBytes(batch));
  const std::pair<uint8_t, uint32_t> expected[] = {{FRAME_REGISTER_REPLY, 0},
                                                   {FRAME_CONNECT, 7},
                                                   {FRAME_LOOKUP_REPLY, 0},
                                                   {FRAME_LOOKUP_REPLY, uint32_t(NAME_NOT_FOUND)},
                                                   {FRAME_LIST_REPLY, 0}};
  for (const auto& [kind, arg] : expected) {
    Frame frame;
    UniqueFd fd;
    ASSERT_EQ(service.receive(&frame, &fd), OK);
    EXPECT_EQ(frame.header.kind, kind);
    EXPECT_EQ(frame.header.arg, arg);
  }
}

TEST_F(ManagerProtocolTest, LookupOfAnUnknownNameIsNotFound) {
  Peer client(socketPath());
  const std::u16string names[] = {u"nosuch", u"", std::u16string(2000, u'x'), u"tab\t"};
  for (const std::u16string& name : names) EXPECT_EQ(client.lookup(name), NAME_NOT_FOUND);
  EXPECT_EQ(client.request(FRAME_LOOKUP, 0, nullString16Payload()), NAME_NOT_FOUND);
}

TEST_F(ManagerProtocolTest, ATakenNameIsRefused) {
  Peer first(socketPath());
  Peer second(socketPath());
  ASSERT_EQ(first.registerName(u"echo"), OK);
  EXPECT_EQ(second.registerName(u"echo"), ALREADY_EXISTS);
  EXPECT_EQ(first.registerName(u"echo"), ALREADY_EXISTS);
  EXPECT_EQ(second.registerName(u"Echo"), OK);
}

TEST_F(ManagerProtocolTest, NamesVanishWithTheirConnection) {
  Peer client(socketPath());
  {
    // A connection that only stops sending loses its names at once, and still gets every reply
    // it asked for: here more than its socket holds, so most are still queued in the manager
    // when it sees the end of the requests.
    constexpr size_t QUEUED_REPLIES = 5000;
    Peer service(socketPath());
    ASSERT_EQ(service.registerName(u"half"), OK);
    std::vector<uint8_t> requests;
    for (size_t i = 0; i < QUEUED_REPLIES; ++i) {
      std::vector<uint8_t> status = frameOf(FRAME_STATUS, 0, {});
      requests.insert(requests.end(), status.begin(), status.end());
    }
    std::vector<uint8_t> last = frameOf(FRAME_REGISTER, 1, string16Payload(u"half-2"));
    requests.insert(requests.end(), last.begin(), last.end());
    ASSERT_TRUE(service.sendBytes(requests));
    shutdown(service.fd(), SHUT_WR);
    EXPECT_EQ(lookupUntilGone(&client, u"half"), NAME_NOT_FOUND);
    EXPECT_EQ(client.lookup(u"half-2"), NAME_NOT_FOUND);
    for (size_t i = 0; i < QUEUED_REPLIES; ++i) {
      Frame reply;
      ASSERT_EQ(service.receive(&reply), OK) << "reply " << i;
      ASSERT_EQ(reply.header.kind, FRAME_STATUS_REPLY) << "reply " << i;
    }
    Frame reply;
    ASSERT_EQ(service.receive(&reply), OK);
    EXPECT_EQ(reply.header.kind, FRAME_REGISTER_REPLY);
    EXPECT_EQ(reply.header.arg, uint32_t(OK));
    EXPECT_TRUE(service.droppedByManager());
  }
  {
    Peer service(socketPath());
    ASSERT_EQ(service.registerName(u"closed"), OK);
    service.close();
    EXPECT_EQ(lookupUntilGone(&client, u"closed"), NAME_NOT_FOUND);
  }
  // A freed name can be taken again. What a registrant process's end does is shown with real
  // service processes in tests/daemon_test.cpp.
  Peer another(socketPath());
  EXPECT_EQ(another.registerName(u"closed"), OK);
}

TEST_F(ManagerProtocolTest, BadNamesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    status_t expected;
  };
  const Case cases[] = {
      {"longest name", string16Payload(std::u16string(MAX_NAME_UNITS, u'n')), OK},
      {"non-BMP name", string16Payload(u"\U0001F600"), OK},
      {"empty", string16Payload(u""), BAD_VALUE},
      {"null", nullString16Payload(), BAD_VALUE},
      {"too long", string16Payload(std::u16string(MAX_NAME_UNITS + 1, u'n')), BAD_VALUE},
      {"zero unit", string16Payload(std::u16string(u"a\0b", 3)), BAD_VALUE},
      {"unit 0x01", string16Payload(u"bad\x01name"), BAD_VALUE},
      {"tab", string16Payload(u"tab\tname"), BAD_VALUE},
      {"newline", string16Payload(u"a\nb"), BAD_VALUE},
      {"unit 0x1F", string16Payload(u"\x1F"), BAD_VALUE},
      {"DEL", string16Payload(u"x\x7F"), BAD_VALUE},
      {"first C1 unit", string16Payload(u"x\x80"), BAD_VALUE},
      {"next line, U+0085", string16Payload(u"x\x85y"), BAD_VALUE},
      {"last C1 unit", string16Payload(u"x\x9F"), BAD_VALUE},
      {"no-break space, just past C1", string16Payload(u"x\xA0y"), OK},
  };
  Peer service(socketPath());
  for (const Case& c : cases) {
    EXPECT_EQ(service.request(FRAME_REGISTER, 1, c.payload), c.expected) << c.what;
  }
}

// Pages through LIST and answers every name, checking the paging on the way.
std::vector<std::u16string> listAll(Peer* client, int* pages) {
  std::vector<std::u16string> names;
  bool first = true;
  *pages = 0;
  for (;;) {
    Frame reply;
    std::vector<uint8_t> after = first ? nullString16Payload() : string16Payload(names.back());
    first = false;
    if (client->request(FRAME_LIST, 0, after, &reply) != OK) return {};
    ++*pages;
    EXPECT_LE(reply.payload.size(), MAX_LIST_REPLY);
    Parcel parcel;
    parcel.setData(reply.payload.data(), reply.payload.size());
    int32_t more = parcel.readInt32();
    int32_t count = parcel.readInt32();
    for (int32_t i = 0; i < count; ++i) {
      String16 name;
      EXPECT_EQ(parcel.readString16(&name), OK);
      names.emplace_back(name.view());
    }
    EXPECT_EQ(parcel.dataAvail(), 0u);
    if (more == 0) return names;
    EXPECT_EQ(more, 1);
    if (count == 0) return {};
  }
}

TEST_F(ManagerProtocolTest, ListsEveryNameInUnitOrderAcrossPages) {
  Peer service(socketPath());
  std::vector<std::u16string> expected;
  // 300 names of about 2 KiB each: more than one reply can hold.
  for (int i = 299; i >= 0; --i) {
    std::u16string name = std::u16string(1000, char16_t(u'a' + i % 26)) + char16_t(u'0' + i / 26);
    expected.push_back(name);
    ASSERT_EQ(service.registerName(name), OK);
  }
  for (std::u16string name : {std::u16string(u"\U0001F600"), std::u16string(1, char16_t(0xFFFF)),
                              std::u16string(u"Z"), std::u16string(u"\u00e9")}) {
    expected.push_back(name);
    ASSERT_EQ(service.registerName(name), OK);
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected[expected.size() - 2], u"\U0001F600");  // surrogates sort before U+FFFF

  Peer client(socketPath());
  int pages = 0;
  EXPECT_EQ(listAll(&client, &pages), expected);
  EXPECT_GE(pages, 3);

  // Listing after a name that is not registered starts at the next one.
  Frame reply;
  ASSERT_EQ(client.request(FRAME_LIST, 0, string16Payload(u"Y"), &reply), OK);
  Parcel parcel;
  parcel.setData(reply.payload.data(), reply.payload.size());
  parcel.readInt32();
  ASSERT_GT(parcel.readInt32(), 0);
  EXPECT_EQ(parcel.readString16().view(), u"Z");
}

TEST_F(ManagerProtocolTest, AnEmptyRegistryListsNothing) {
  Peer client(socketPath());
  Frame reply;
  ASSERT_EQ(client.request(FRAME_LIST, 0, nullString16Payload(), &reply), OK);
  EXPECT_EQ(reply.payload, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(ManagerProtocolTest, ABadPeerIsDroppedAndOthersAreServed) {
  Peer keeper(socketPath());
  ASSERT_EQ(keeper.registerName(u"keeper"), OK);
  size_t baseline = descriptorsHere();
  ASSERT_GT(baseline, 0u);

  std::vector<uint8_t> goodLookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"keeper"));
  auto corrupt = [&](size_t offset, uint8_t value) {
    std::vector<uint8_t> bytes = goodLookup;
    bytes[offset] = value;
    return bytes;
  };
  std::vector<uint8_t> trailing = string16Payload(u"keeper");
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  const std::vector<uint8_t> oversized = frameHeaderOf(FRAME_REGISTER, MAX_MANAGER_REQUEST + 1);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool withDescriptor;
  };
  const Case cases[] = {
      {"wrong magic", corrupt(0, 'X'), false},
      {"wrong version", corrupt(4, 2), false},
      {"unknown kind", corrupt(5, 0x42), false},
      {"transaction to the manager", corrupt(5, FRAME_TRANSACTION), false},
      {"a reply kind", corrupt(5, FRAME_LOOKUP_REPLY), false},
      {"CONNECT to the manager", frameOf(FRAME_CONNECT, 0, {}), false},
      {"flags set", frameOf(FRAME_LOOKUP, 0, string16Payload(u"keeper"), 1), false},
      {"arg set on a lookup", frameOf(FRAME_LOOKUP, 5, string16Payload(u"keeper")), false},
      {"length over the limit", oversized, false},
      {"trailing bytes", frameOf(FRAME_LOOKUP, 0, trailing), false},
      {"empty payload", frameOf(FRAME_LIST, 0, {}), false},
      {"length past the payload", frameOf(FRAME_LOOKUP, 0, {9, 0, 0, 0, 'a', 0, 0, 0}), false},
      {"garbage", std::vector<uint8_t>(64, 0xA5), false},
      {"a descriptor with a good request", goodLookup, true},
      {"a payload on STATUS", frameOf(FRAME_STATUS, 0, {0, 0, 0, 0}), false},
      {"a payload on MONITOR", frameOf(FRAME_MONITOR, 0, nullString16Payload()), false},
      {"no name on WAIT", frameOf(FRAME_WAIT, 0, {}), false},
      {"an event sent to the manager", frameOf(FRAME_EVENT, 1, {}), false},
  };
  for (const Case& c : cases) {
    Peer bad(socketPath());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd kept(pair[0]);
    UniqueFd given(pair[1]);
    ASSERT_TRUE(bad.sendBytes(c.bytes, c.withDescriptor ? given.get() : -1)) << c.what;
    given.reset();
    EXPECT_TRUE(bad.droppedByManager()) << c.what;
    // Every copy of the descriptor the manager received is closed with the peer.
    EXPECT_EQ(waitFor(kept.get(), POLLIN, WAIT_MS), DEAD_OBJECT) << c.what;

    Peer client(socketPath());
    EXPECT_EQ(client.lookup(u"keeper"), OK) << c.what;
    EXPECT_EQ(keeper.lookup(u"keeper"), OK) << c.what;
  }
  // Peers that stall part-way through a frame hold up no one while they hang on.
  {
    const std::vector<uint8_t> stalls[] = {
        {},
        std::vector<uint8_t>(goodLookup.begin(), goodLookup.begin() + FRAME_HEADER_SIZE / 2),
        std::vector<uint8_t>(goodLookup.begin(), goodLookup.begin() + FRAME_HEADER_SIZE),
    };
    std::vector<std::unique_ptr<Peer>> stalled;
    for (const std::vector<uint8_t>& bytes : stalls) {
      stalled.push_back(std::make_unique<Peer>(socketPath()));
      ASSERT_TRUE(stalled.back()->sendBytes(bytes));
    }
    Peer client(socketPath());
    EXPECT_EQ(client.lookup(u"keeper"), OK);
    EXPECT_EQ(keeper.lookup(u"keeper"), OK);
  }
  // A frame cut short by the end of the stream.
  {
    Peer cut(socketPath());
    std::vector<uint8_t> half(goodLookup.begin(), goodLookup.begin() + 20);
    ASSERT_TRUE(cut.sendBytes(half));
    shutdown(cut.fd(), SHUT_WR);
    EXPECT_TRUE(cut.droppedByManager());
  }
  EXPECT_EQ(keeper.awaitConnects(2 * std::size(cases) + 2), OK);
  // Nothing a dropped peer sent or held stays open in the manager.
  EXPECT_EQ(support::settledFiguresOf(getpid(), baseline).descriptors, baseline);
}

// A WAIT answers when its name is registered, and what the peer sent after it waits its turn.
TEST_F(ManagerProtocolTest, AWaitHoldsItsConnectionUntilTheNameIsRegistered) {
  Peer waiter(socketPath());
  ASSERT_TRUE(waiter.send(FRAME_WAIT, 0, string16Payload(u"late")));
  ASSERT_TRUE(waiter.send(FRAME_LOOKUP, 0, string16Payload(u"late")));
  ASSERT_TRUE(waiter.send(FRAME_STATUS, 0, {}));
  // Others are served meanwhile, and see the waiter among the connections.
  Peer other(socketPath());
  Frame status;
  ASSERT_EQ(other.request(FRAME_STATUS, 0, {}, &status), OK);
  EXPECT_EQ(waitFor(waiter.fd(), POLLIN, 50), TIMED_OUT);

  Peer service(socketPath());
  ASSERT_EQ(service.registerName(u"late"), OK);
  Frame frame;
  UniqueFd fd;
  ASSERT_EQ(waiter.receive(&frame), OK);
  EXPECT_EQ(frame.header.kind, FRAME_WAIT_REPLY);
  EXPECT_EQ(status_t(frame.header.arg), OK);
  ASSERT_EQ(waiter.receive(&frame, &fd), OK);
  EXPECT_EQ(frame.header.kind, FRAME_LOOKUP_REPLY);
  EXPECT_EQ(status_t(frame.header.arg), OK);
  ASSERT_EQ(waiter.receive(&frame), OK);
  EXPECT_EQ(frame.header.kind, FRAME_STATUS_REPLY);

  // A registered name answers at once; a name nothing could register, at once too.
  EXPECT_EQ(waiter.request(FRAME_WAIT, 0, string16Payload(u"late")), OK);
  EXPECT_EQ(waiter.request(FRAME_WAIT, 0, string16Payload(u"")), BAD_VALUE);
  EXPECT_EQ(waiter.request(FRAME_WAIT, 0, nullString16Payload()), BAD_VALUE);
  EXPECT_EQ(waiter.request(FRAME_WAIT, 0, string16Payload(u"bad\n")), BAD_VALUE);
}

// A waiter that goes away leaves nothing behind, and the name it waited for registers as usual.
TEST_F(ManagerProtocolTest, AWaiterThatClosesIsForgotten) {
  Peer keeper(socketPath());
  ASSERT_EQ(keeper.registerName(u"keeper"), OK);
  size_t baseline = descriptorsHere();
  for (int i = 0; i < 20; ++i) {
    Peer waiter(socketPath());
    ASSERT_TRUE(waiter.send(FRAME_WAIT, 0, string16Payload(u"never")));
  }
  EXPECT_EQ(support::settledFiguresOf(getpid(), baseline).descriptors, baseline);
  Peer service(socketPath());
  EXPECT_EQ(service.registerName(u"never"), OK);
  Frame status;
  ASSERT_EQ(keeper.request(FRAME_STATUS, 0, {}, &status), OK);
}

}  // namespace
}  // namespace ipcpoke
