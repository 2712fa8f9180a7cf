// INTERFACE_QUERY against the real service library: a host answers it for exactly the names it
// holds on the manager connection that brought the connection, as each service's own query would
// be answered, refuses everything else and reads no further than its answers are read; and
// ipcpokectl list against hosts that do not know the request, decline it or answer it wrongly,
// played by this test on names it registers itself.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/private_system.h"
#include "support/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "support/process_state.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::PrivateSystem;
using harness::ProcessResult;

std::vector<uint8_t> interfaceQuery(const std::vector<uint8_t>& payload, uint32_t arg = 0) {
  return frameOf(FRAME_INTERFACE_QUERY, arg, payload);
}

// The reply a service's own connection gives to the interface-name query.
Frame ownQueryReply(int lookups, const std::u16string& name) {
  Frame reply;
  UniqueFd own = lookUpRaw(lookups, name);
  EXPECT_TRUE(own.valid());
  if (!own.valid()) return reply;
  EXPECT_TRUE(sendWithDescriptors(own.get(), frameOf(FRAME_TRANSACTION, INTERFACE_NAME_QUERY, {}),
                                  -1, 0));
  EXPECT_EQ(receiveFrame(own.get(), FrameRole::CLIENT, &reply, nullptr), OK);
  return reply;
}

TEST(InterfaceQueryTest, AnsweredForHeldNamesAsTheirOwnQueryWouldBe) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"asked=t.IAsked", "other=t.IOther", "fails=t.IF:query-fails",
                                   "null=t.IN:query-null", "blank=", "caller=t.I:query-caller"}));
  ASSERT_TRUE(system.startFixture({"elsewhere=t.IElsewhere"}));
  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd service = lookUpRaw(lookups.get(), u"asked");
  ASSERT_TRUE(service.valid());

  std::vector<uint8_t> name = string16Payload(u"other");
  std::vector<uint8_t> trailing = name;
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  std::vector<uint8_t> truncated(name.begin(), name.end() - 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    // The service whose own query gives the answer, or the status of an answer without payload.
    std::u16string sameAs;
    status_t status;
  };
  const Case cases[] = {
      {"the connection's own service", interfaceQuery(string16Payload(u"asked")), u"asked", OK},
      {"another service of the process", interfaceQuery(name), u"other", OK},
      {"a failing query", interfaceQuery(string16Payload(u"fails")), u"fails", OK},
      {"a null interface name", interfaceQuery(string16Payload(u"null")), u"null", OK},
      {"an empty interface name", interfaceQuery(string16Payload(u"blank")), u"blank", OK},
      {"the caller of the connection", interfaceQuery(string16Payload(u"caller")), u"caller", OK},
      {"a transaction in between", frameOf(FRAME_TRANSACTION, 1, name), u"", OK},
      {"a name another process holds", interfaceQuery(string16Payload(u"elsewhere")), u"",
       NAME_NOT_FOUND},
      {"a name nobody holds", interfaceQuery(string16Payload(u"nobody")), u"", NAME_NOT_FOUND},
      {"the longest name", interfaceQuery(string16Payload(std::u16string(MAX_NAME_UNITS, u'n'))),
       u"", NAME_NOT_FOUND},
      {"a name no registration could hold", interfaceQuery(string16Payload(u"")), u"",
       NAME_NOT_FOUND},
      {"the null string", interfaceQuery({0xff, 0xff, 0xff, 0xff}), u"", BAD_VALUE},
      {"no payload", interfaceQuery({}), u"", BAD_VALUE},
      {"bytes after the name", interfaceQuery(trailing), u"", BAD_VALUE},
      {"a cut name", interfaceQuery(truncated), u"", BAD_VALUE},
      {"an arg", interfaceQuery(name, 1), u"", BAD_VALUE},
  };
  // All of them pipelined in one write; the answers come one each, in order.
  std::vector<uint8_t> requests;
  for (const Case& c : cases) requests.insert(requests.end(), c.frame.begin(), c.frame.end());
  ASSERT_TRUE(sendWithDescriptors(service.get(), requests, -1, 0));
  FrameReader replies(service.get(), FrameRole::CLIENT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame reply;
    ASSERT_EQ(replies.next(&reply), OK);
    if (c.frame[5] == FRAME_TRANSACTION) {
      EXPECT_EQ(reply.header.kind, FRAME_REPLY);
      EXPECT_EQ(reply.payload, name);
      continue;
    }
    EXPECT_EQ(reply.header.kind, FRAME_INTERFACE_QUERY_REPLY);
    if (c.sameAs.empty()) {
      EXPECT_EQ(static_cast<status_t>(reply.header.arg), c.status);
      EXPECT_TRUE(reply.payload.empty());
      continue;
    }
    Frame own = ownQueryReply(lookups.get(), c.sameAs);
    EXPECT_EQ(reply.header.arg, own.header.arg);
    EXPECT_EQ(reply.payload, own.payload);
  }

  // Past the longest name is a protocol error; the process serves on.
  ASSERT_TRUE(sendWithDescriptors(
      service.get(), interfaceQuery(string16Payload(std::u16string(MAX_NAME_UNITS + 2, u'n'))),
      -1, 0));
  EXPECT_TRUE(closedWithoutAnswer(service.get()));
  EXPECT_TRUE(answeringServiceConnection(lookups.get(), u"other").valid());
}

// A restarted manager gets the names registered anew, on a new manager connection: a connection
// the old one brought is answered for none of them (another process may hold them now), though
// its own service still answers it, while a connection from the new manager is answered for all.
TEST(InterfaceQueryTest, AConnectionFromAnEarlierManagerIsAnsweredForNoName) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"first=t.IFirst", "second=t.ISecond"}));
  UniqueFd oldLookups = connectToManager(system.socketPath());
  UniqueFd old = answeringServiceConnection(oldLookups.get(), u"first");
  ASSERT_TRUE(old.valid());
  ProcessResult stopped = system.stopManager(SIGTERM);
  ASSERT_TRUE(stopped.exited) << stopped.describe();
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.waitForNames({"first", "second"}));

  std::vector<uint8_t> both = interfaceQuery(string16Payload(u"second"));
  std::vector<uint8_t> call = frameOf(FRAME_TRANSACTION, 1, string16Payload(u"x"));
  both.insert(both.end(), call.begin(), call.end());
  ASSERT_TRUE(sendWithDescriptors(old.get(), both, -1, 0));
  FrameReader oldReplies(old.get(), FrameRole::CLIENT);
  Frame reply;
  ASSERT_EQ(oldReplies.next(&reply), OK);
  EXPECT_EQ(reply.header.kind, FRAME_INTERFACE_QUERY_REPLY);
  EXPECT_EQ(static_cast<status_t>(reply.header.arg), NAME_NOT_FOUND);
  ASSERT_EQ(oldReplies.next(&reply), OK);
  EXPECT_EQ(reply.header.kind, FRAME_REPLY);
  EXPECT_EQ(reply.header.arg, 0u);

  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd fresh = answeringServiceConnection(lookups.get(), u"first");
  ASSERT_TRUE(fresh.valid());
  ASSERT_TRUE(sendWithDescriptors(fresh.get(), interfaceQuery(string16Payload(u"second")), -1, 0));
  ASSERT_EQ(receiveFrame(fresh.get(), FrameRole::CLIENT, &reply, nullptr), OK);
  EXPECT_EQ(reply.header.arg, 0u);
  EXPECT_EQ(reply.payload, string16Payload(u"t.ISecond"));
}

// A client that sends queries without reading the answers stalls only itself: the host stops
// reading it while 64 KiB of answers wait, so the client's sends block instead of the host's
// memory growing, and every query it did send is answered, in order, once it reads.
TEST(InterfaceQueryTest, AClientThatAsksWithoutReadingStallsOnlyItself) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"asked=t.IAsked", "other=t.IOther"}));
  pid_t host = system.service(0)->pid();
  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd service = answeringServiceConnection(lookups.get(), u"asked");
  ASSERT_TRUE(service.valid());
  std::vector<uint8_t> batch;
  const std::vector<uint8_t> query = interfaceQuery(string16Payload(u"other"));
  constexpr size_t PER_BATCH = 256;
  for (size_t i = 0; i < PER_BATCH; ++i) batch.insert(batch.end(), query.begin(), query.end());
  // Far more than the socket buffers and the host's bound hold together.
  constexpr size_t MOST_BYTES = 64 << 20;
  size_t sentBytes = 0;
  bool blocked = false;
  while (sentBytes < MOST_BYTES) {
    ssize_t n = send(service.get(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The host may just be busy: blocked means still full once the host has gone to sleep with
      // the queries unread.
      ASSERT_TRUE(support::waitUntilIdle(host)) << "the host never settled";
      pollfd writable = {service.get(), POLLOUT, 0};
      if (poll(&writable, 1, 0) == 0) {
        blocked = true;
        break;
      }
      continue;
    }
    ASSERT_GT(n, 0) << strerror(errno);
    sentBytes += size_t(n);
  }
  EXPECT_TRUE(blocked) << sentBytes << " bytes taken without a reply read";
  EXPECT_TRUE(answeringServiceConnection(lookups.get(), u"other").valid());

  // A partly sent query completes the stream, so the answers are counted in whole queries.
  size_t partial = sentBytes % query.size();
  if (partial != 0) {
    std::vector<uint8_t> rest(query.begin() + long(partial), query.end());
    ASSERT_TRUE(sendWithDescriptors(service.get(), rest, -1, 0));
    sentBytes += rest.size();
  }
  FrameReader replies(service.get(), FrameRole::CLIENT);
  for (size_t i = 0; i < sentBytes / query.size(); ++i) {
    Frame reply;
    ASSERT_EQ(replies.next(&reply), OK) << "answer " << i;
    ASSERT_EQ(reply.header.arg, 0u) << "answer " << i;
    ASSERT_EQ(reply.payload, string16Payload(u"t.IOther")) << "answer " << i;
  }
}

// What a played host does with an INTERFACE_QUERY.
enum class Asked {
  CLOSES,    // closes the connection, as a process that predates the request does
  DECLINES,  // answers NAME_NOT_FOUND, as for a name it does not hold
  GARBLES,   // answers with a REPLY, a frame that answers no INTERFACE_QUERY
};

// A host played by this test: it registers `names` on a manager connection of its own and
// answers each connection's interface-name queries with "t.IPlayed-N" (N the name's place), the
// way the service library would, until the test ends.
class PlayedHost {
 public:
  PlayedHost(const std::string& socketPath, const std::vector<std::u16string>& names, Asked asked)
      : asked_(asked) {
    manager_ = connectToManager(socketPath);
    for (size_t i = 0; i < names.size(); ++i) {
      Frame registered;
      if (!sendWithDescriptors(manager_.get(),
                               frameOf(FRAME_REGISTER, uint32_t(i), string16Payload(names[i])), -1,
                               0) ||
          receiveFrame(manager_.get(), FrameRole::MANAGER_CLIENT, &registered, nullptr) != OK ||
          registered.header.arg != 0) {
        return;
      }
    }
    registered_ = true;
    serving_ = std::thread([this] { serve(); });
  }
  ~PlayedHost() {
    stop_.store(true);
    if (serving_.joinable()) serving_.join();
  }
  bool registered() const { return registered_; }

 private:
  void serve() {
    // CONNECT frames may come batched, several descriptors to a message, one for each in order.
    FrameDecoder connects(FrameRole::MANAGER_CLIENT);
    std::deque<UniqueFd> descriptors;
    std::vector<std::unique_ptr<Client>> clients;
    while (!stop_.load()) {
      std::vector<pollfd> watched = {{manager_.get(), POLLIN, 0}};
      for (const auto& client : clients) watched.push_back({client->fd.get(), POLLIN, 0});
      if (poll(watched.data(), watched.size(), 50) <= 0) continue;
      if (watched[0].revents != 0) {
        size_t capacity = 0;
        uint8_t* space = connects.writableSpace(&capacity);
        std::vector<UniqueFd> fds;
        bool truncated = false;
        ssize_t n = space == nullptr ? -1
                                     : recvWithFds(manager_.get(), space, capacity, &fds,
                                                   MAX_CONNECT_BATCH, &truncated);
        if (n <= 0 || truncated) return;
        connects.commit(size_t(n));
        for (UniqueFd& fd : fds) descriptors.push_back(std::move(fd));
        Frame connect;
        while (connects.nextFrame(&connect) == OK && !descriptors.empty()) {
          clients.push_back(
              std::make_unique<Client>(std::move(descriptors.front()), connect.header.arg));
          descriptors.pop_front();
        }
      }
      for (size_t i = watched.size() - 1; i >= 1; --i) {
        if (watched[i].revents != 0 && !answer(clients[i - 1].get())) {
          clients.erase(clients.begin() + long(i - 1));
        }
      }
    }
  }

  struct Client {
    Client(UniqueFd socket, uint32_t id) : fd(std::move(socket)), object(id) {}
    UniqueFd fd;
    uint32_t object;
    FrameDecoder reader{FrameRole::SERVICE};
  };

  // False once the connection is to be closed.
  bool answer(Client* client) {
    size_t capacity = 0;
    uint8_t* space = client->reader.writableSpace(&capacity);
    ssize_t n = space == nullptr ? -1 : recv(client->fd.get(), space, capacity, MSG_DONTWAIT);
    if (n <= 0) return false;
    client->reader.commit(size_t(n));
    for (;;) {
      Frame request;
      status_t status = client->reader.nextFrame(&request);
      if (status == NOT_ENOUGH_DATA) return true;
      std::vector<uint8_t> reply;
      if (status == OK && request.header.kind == FRAME_TRANSACTION &&
          request.header.arg == INTERFACE_NAME_QUERY) {
        std::u16string played = u"t.IPlayed-";
        played += char16_t(u'0' + client->object);
        reply = frameOf(FRAME_REPLY, 0, string16Payload(played));
      } else if (status == OK && request.header.kind == FRAME_INTERFACE_QUERY &&
                 asked_ == Asked::DECLINES) {
        reply = frameOf(FRAME_INTERFACE_QUERY_REPLY, uint32_t(NAME_NOT_FOUND), {});
      } else if (status == OK && request.header.kind == FRAME_INTERFACE_QUERY &&
                 asked_ == Asked::GARBLES) {
        reply = frameOf(FRAME_REPLY, 0, string16Payload(u"t.IGarbled"));
      } else {
        return false;
      }
      if (!sendWithDescriptors(client->fd.get(), reply, -1, 0)) return false;
    }
  }

  Asked asked_;
  bool registered_ = false;
  UniqueFd manager_;
  std::atomic<bool> stop_{false};
  std::thread serving_;
};

// Every name of a host that cannot be asked about its other names is still listed with its own
// interface, each through its own lookup.
TEST(InterfaceQueryTest, ListAsksAHostThatDoesNotAnswerTheQueryNameByName) {
  const std::pair<Asked, const char*> cases[] = {
      {Asked::CLOSES, "closes"}, {Asked::DECLINES, "declines"}, {Asked::GARBLES, "garbles"}};
  for (const auto& [asked, what] : cases) {
    SCOPED_TRACE(what);
    PrivateSystem system;
    ASSERT_TRUE(system.startManager());
    PlayedHost host(system.socketPath(), {u"p-0", u"p-1", u"p-2", u"p-3"}, asked);
    ASSERT_TRUE(host.registered());
    ProcessResult list = system.runProgram(IPCPOKE_CTL_BINARY, {"list"});
    ASSERT_EQ(list.status, 0) << list.describe();
    std::string prefix = "\t" + std::to_string(getpid()) + "\t" + std::to_string(geteuid()) + "\t";
    std::string out = list.out;
    for (int i = 0; i < 4; ++i) {
      std::string n = std::to_string(i);
      std::string row = "p-" + n + "\tt.IPlayed-" + n + prefix;
      EXPECT_NE(out.find(row), std::string::npos) << out;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  }
}

}  // namespace
}  // namespace ipcpoke::hostile
