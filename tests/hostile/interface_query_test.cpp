// INTERFACE_QUERY against the real service library: a host answers it for exactly the names it
// holds on the manager connection that brought the connection, as each service's own query would
// be answered, and refuses everything else.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "harness/private_system.h"
#include "hostile/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke::hostile {
namespace {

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

}  // namespace
}  // namespace ipcpoke::hostile
