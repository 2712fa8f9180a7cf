// The edges of the wire protocol that docs/protocol.md settles, each against the real service
// library and the real ipcpoke: pipelined transactions, flags, the interface-name query with a
// request, and what the status of a REPLY may be.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "transport/socket_wait.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::ChildProcess;
using harness::PrivateSystem;
using harness::ProcessResult;

// A client may send several transactions before reading: every one is answered, in order.
TEST(ProtocolEdgesTest, PipelinedTransactionsAreAnsweredInOrder) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"pipe=t.IPipe"}));
  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd service = lookUpRaw(lookups.get(), u"pipe");
  ASSERT_TRUE(service.valid());
  std::vector<uint8_t> batch;
  std::vector<std::vector<uint8_t>> requests;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(string16Payload(u"request " + std::u16string(1, char16_t(u'a' + i))));
    std::vector<uint8_t> frame = frameOf(FRAME_TRANSACTION, uint32_t(i + 1), requests.back());
    batch.insert(batch.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(sendWithDescriptors(service.get(), batch, -1, 0));
  FrameReader replies(service.get(), FrameRole::CLIENT);
  for (const std::vector<uint8_t>& request : requests) {
    Frame reply;
    ASSERT_EQ(replies.next(&reply), OK);
    EXPECT_EQ(reply.header.arg, 0u);
    EXPECT_EQ(reply.payload, request);
  }
}

// A client that shuts down its sending side after its requests still gets every answer, then
// end of stream: the host once dropped it as soon as it read the end, with requests it had held
// back unread (behind more replies than it queues for one client) and calls still running.
TEST(ProtocolEdgesTest, RegressionAClientThatFinishedSendingGetsEveryAnswerFirst) {
  constexpr int REQUESTS = 300;
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"pipe=t.IPipe"}));
  ASSERT_TRUE(system.startService(harness::demoBinary(), {"--threads", "2"}, {"echo", "sleeper"}));
  struct Case {
    const char* label;
    std::u16string name;
    // The payload of request i, and whether its reply echoes it (else it holds the slept ms).
    std::function<std::vector<uint8_t>(int)> payload;
    bool echoed;
  };
  auto sleeper = [](int i) {
    Parcel data;
    data.writeInterfaceToken(String16("demo.ISleep"));
    data.writeInt32(i == 0 ? 200 : i % 2);
    return std::vector<uint8_t>(data.data(), data.data() + data.dataSize());
  };
  const Case cases[] = {
      // 300 KiB of replies: far more than the host queues before it stops reading a client.
      {"one thread, requests held back", u"pipe",
       [](int i) { return string16Payload(std::u16string(500, char16_t(u'a' + i % 26))); }, true},
      {"workers, calls still running", u"sleeper", sleeper, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UniqueFd lookups = connectToManager(system.socketPath());
    UniqueFd service = lookUpRaw(lookups.get(), c.name);
    ASSERT_TRUE(service.valid());
    std::vector<uint8_t> batch;
    for (int i = 0; i < REQUESTS; ++i) {
      std::vector<uint8_t> frame = frameOf(FRAME_TRANSACTION, 1, c.payload(i));
      batch.insert(batch.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sendWithDescriptors(service.get(), batch, -1, 0));
    ASSERT_EQ(shutdown(service.get(), SHUT_WR), 0);
    FrameReader replies(service.get(), FrameRole::CLIENT);
    for (int i = 0; i < REQUESTS; ++i) {
      Frame reply;
      ASSERT_EQ(replies.next(&reply), OK) << "reply " << i;
      ASSERT_EQ(reply.header.arg, uint32_t(OK)) << i;
      if (c.echoed) {
        EXPECT_EQ(reply.payload, c.payload(i)) << i;
      } else {
        Parcel answered;
        ASSERT_EQ(answered.setData(reply.payload.data(), reply.payload.size()), OK);
        int32_t slept = -1;
        ASSERT_EQ(answered.readInt32(&slept), OK);
        EXPECT_EQ(slept, i == 0 ? 200 : i % 2) << i;
      }
    }
    // Then the host closes.
    EXPECT_TRUE(closedWithoutAnswer(service.get()));
  }
}

// No transaction flag is defined: a service drops a client that sets one, and the library
// refuses to send one.
TEST(ProtocolEdgesTest, ATransactionWithAFlagIsAProtocolError) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"flags=t.IFlags"}));
  UniqueFd lookups = connectToManager(system.socketPath());
  UniqueFd service = lookUpRaw(lookups.get(), u"flags");
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(sendWithDescriptors(service.get(), frameOf(FRAME_TRANSACTION, 1, {}, 1), -1, 0));
  EXPECT_TRUE(closedWithoutAnswer(service.get()));
  // The process itself serves on.
  UniqueFd next = answeringServiceConnection(lookups.get(), u"flags");
  EXPECT_TRUE(next.valid());
}

// The interface-name query is answered with the interface name whatever its request holds. An
// empty interface name is allowed; it lists as "[]".
TEST(ProtocolEdgesTest, TheInterfaceNameQueryIgnoresItsRequest) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"named=t.INamed", "blank="}));
  const std::string query = std::to_string(INTERFACE_NAME_QUERY);
  harness::expectToolCases(
      system,
      {
          {{"call", "named", query, "i32", "7", "s16", "x"},
           harness::resultLine(harness::requestOf(u"t.INamed", {})),
           "",
           0},
          // Registered and listed, but ipcpoke addresses calls by the interface name, and a
          // service without one is to it a service that does not exist.
          {{"call", "blank", query}, "", "ipcpoke: Service blank does not exist\n", 10},
          {{"check", "blank"}, "Service blank: found\n", "", 0},
          {{"list"}, "Found 2 services:\n0\tblank: []\n1\tnamed: [t.INamed]\n", "", 0},
      });
}

// What a REPLY's status may be: 0 with the reply, or a negative failure without one, passed on
// as it came. A positive status, or a failure that carries a payload, is not a reply the client
// can trust. The test plays the service on a name it registers itself.
TEST(ProtocolEdgesTest, AReplyStatusIsZeroOrANegativeFailure) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  UniqueFd registrant = connectToManager(system.socketPath());
  ASSERT_TRUE(sendWithDescriptors(registrant.get(),
                                  frameOf(FRAME_REGISTER, 5, string16Payload(u"played")), -1, 0));
  Frame registered;
  ASSERT_EQ(receiveFrame(registrant.get(), FrameRole::MANAGER_CLIENT, &registered, nullptr), OK);
  ASSERT_EQ(registered.header.arg, 0u);
  struct Case {
    const char* what;
    int32_t status;
    std::vector<uint8_t> payload;
    std::string err;
  };
  const Case cases[] = {
      {"a failure the platform names",
       -74,
       {},
       "ipcpoke: Transaction failed: BAD_INTERFACE (-74)\n"},
      {"any other negative errno",
       -5,
       {},
       "ipcpoke: Transaction failed: " + std::string(statusName(-5)) + " (-5)\n"},
      {"a positive status", 5, {}, "ipcpoke: Transaction failed: PROTOCOL_ERROR (-71)\n"},
      {"a failure with a payload",
       -70,
       {1, 2, 3, 4},
       "ipcpoke: Transaction failed: PROTOCOL_ERROR (-71)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::SpawnRequest request;
    request.path = harness::toolBinary();
    request.name = "ipcpoke";
    request.args = {"call", "played", "1"};
    request.env = system.environment();
    std::string error;
    std::unique_ptr<ChildProcess> tool = ChildProcess::start(request, &error);
    ASSERT_TRUE(tool) << error;
    Frame connect;
    UniqueFd client;
    ASSERT_EQ(receiveFrame(registrant.get(), FrameRole::MANAGER_CLIENT, &connect, &client), OK);
    ASSERT_EQ(connect.header.kind, FRAME_CONNECT);
    FrameReader requests(client.get(), FrameRole::SERVICE);
    Frame query;
    ASSERT_EQ(requests.next(&query), OK);
    ASSERT_TRUE(sendWithDescriptors(client.get(),
                                    frameOf(FRAME_REPLY, 0, string16Payload(u"t.IPlayed")), -1, 0));
    Frame call;
    ASSERT_EQ(requests.next(&call), OK);
    ASSERT_TRUE(sendWithDescriptors(client.get(),
                                    frameOf(FRAME_REPLY, uint32_t(c.status), c.payload), -1, 0));
    ProcessResult got = tool->finish(harness::RUN_DEADLINE_MS);
    EXPECT_EQ(got.out, "Result: Parcel()\n");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 10);
  }
}

}  // namespace
}  // namespace ipcpoke::hostile
