// Who a peer is, as the manager takes it at accept: which uids a private manager serves, which
// requests are only for root and the manager's own uid, and the identity a CONNECT hands the
// service. The event loop runs in-process; connectAs() gives its connections other users'
// credentials, so no case needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "manager/manager.h"
#include "transport/peer_credentials.h"
#include "support/in_process_manager.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

using support::closedWithoutAnswer;
using support::connectToManager;
using support::frameOf;
using support::FrameReader;
using support::managerAnswers;
using support::receiveFrame;
using support::sendWithDescriptors;
using support::string16Payload;
using support::InProcessManager;
using support::RecordedEvent;

// A user without reserved room: neither root nor a uid the tests run as.
constexpr uid_t OTHER_USER = 61101;

// The four bytes of each value, little-endian, as the CONNECT payload carries them.
std::vector<uint8_t> littleEndianWords(const std::vector<uint32_t>& values) {
  std::vector<uint8_t> bytes;
  for (uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(value >> shift));
  }
  return bytes;
}

// A private manager closes any uid but its own and root's at accept, and says so; one open to
// every uid serves them all.
TEST(ManagerIdentityTest, APrivateManagerClosesOtherUsersAtAccept) {
  struct Case {
    const char* what;
    PeerAccess access;
    uid_t uid;
    bool served;
  };
  const Case cases[] = {
      {"private, another user", PeerAccess::OWN_UID_AND_ROOT, OTHER_USER, false},
      {"private, its own user", PeerAccess::OWN_UID_AND_ROOT, geteuid(), true},
      {"private, root", PeerAccess::OWN_UID_AND_ROOT, 0, true},
      {"open, another user", PeerAccess::EVERY_UID, OTHER_USER, true},
  };
  constexpr pid_t PID = 4242;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessManager manager(ManagerLimits(), c.access);
    ASSERT_TRUE(manager.running());
    UniqueFd peer = manager.connectAs({c.uid, gid_t(c.uid), PID});
    ASSERT_TRUE(peer.valid());
    if (c.served) {
      EXPECT_TRUE(managerAnswers(peer.get()));
      EXPECT_EQ(manager.stop(), OK);
      for (const RecordedEvent& event : manager.events()) {
        EXPECT_NE(event.kind, ManagerEventKind::CONNECTION_REFUSED) << event.reason;
      }
      continue;
    }
    EXPECT_TRUE(closedWithoutAnswer(peer.get()));
    std::unique_ptr<RecordedEvent> refused =
        manager.waitForEvent([](const RecordedEvent& event) {
          return event.kind == ManagerEventKind::CONNECTION_REFUSED;
        });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, "not the manager's user");
    EXPECT_EQ(refused->uid, c.uid);
    EXPECT_EQ(refused->pid, PID);
  }
}

// REGISTER and MONITOR are for root and the manager's own uid; any other user is answered
// PERMISSION_DENIED and gets nothing of what it asked for: the name stays free, no event reaches
// it.
TEST(ManagerIdentityTest, OnlyTheReservedUidMayRegisterOrMonitor) {
  struct Case {
    const char* what;
    uint8_t kind;
    uint32_t arg;
    std::vector<uint8_t> payload;
  };
  const Case cases[] = {
      {"REGISTER", FRAME_REGISTER, 1, string16Payload(u"theirs")},
      {"MONITOR", FRAME_MONITOR, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InProcessManager manager;
    ASSERT_TRUE(manager.running());
    struct Asker {
      uid_t uid;
      UniqueFd fd;
      status_t answer;
    };
    constexpr pid_t PID = 4343;
    Asker askers[] = {
        {OTHER_USER, manager.connectAs({OTHER_USER, gid_t(OTHER_USER), PID}), PERMISSION_DENIED},
        // After the refusal, so a name refused to the other user is still free for it.
        {geteuid(), connectToManager(manager.socketPath()), OK},
    };
    for (Asker& asker : askers) {
      SCOPED_TRACE(asker.uid);
      ASSERT_TRUE(asker.fd.valid());
      ASSERT_TRUE(sendWithDescriptors(asker.fd.get(), frameOf(c.kind, c.arg, c.payload), -1, 0));
      Frame reply;
      ASSERT_EQ(receiveFrame(asker.fd.get(), FrameRole::MANAGER_CLIENT, &reply, nullptr), OK);
      EXPECT_EQ(reply.header.kind, c.kind | FRAME_REPLY_BIT);
      EXPECT_EQ(status_t(reply.header.arg), asker.answer);
    }
    // A monitor would see the lookup as an EVENT before its answer.
    Asker& refused = askers[0];
    ASSERT_TRUE(sendWithDescriptors(
        refused.fd.get(), frameOf(FRAME_LOOKUP, 0, string16Payload(u"theirs")), -1, 0));
    Frame next;
    ASSERT_EQ(receiveFrame(refused.fd.get(), FrameRole::MANAGER_CLIENT, &next, nullptr), OK);
    EXPECT_EQ(next.header.kind, FRAME_LOOKUP_REPLY);
    // Registered by the second asker only when REGISTER was the request.
    EXPECT_EQ(status_t(next.header.arg), c.kind == FRAME_REGISTER ? OK : NAME_NOT_FOUND);
    if (c.kind != FRAME_REGISTER) continue;
    std::unique_ptr<RecordedEvent> refusal = manager.waitForEvent([](const RecordedEvent& event) {
      return event.kind == ManagerEventKind::REGISTRATION_REFUSED;
    });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->uid, OTHER_USER);
    EXPECT_EQ(refusal->pid, PID);
    EXPECT_EQ(refusal->name, u"theirs");
    EXPECT_EQ(refusal->status, PERMISSION_DENIED);
  }
}

// Each CONNECT names exactly the connection that looked the name up (its uid, gid and pid as
// taken at accept), whether that is another user, a second client, or the registrant itself; the
// client's answer names the registrant's pid.
TEST(ManagerIdentityTest, EachConnectNamesTheConnectionThatLookedUp) {
  InProcessManager manager;
  ASSERT_TRUE(manager.running());
  constexpr uint32_t OBJECT = 7;
  const PeerCredentials host = {geteuid(), 61202, 5151};
  UniqueFd service = manager.connectAs(host);
  ASSERT_TRUE(service.valid());
  ASSERT_TRUE(sendWithDescriptors(
      service.get(), frameOf(FRAME_REGISTER, OBJECT, string16Payload(u"svc")), -1, 0));
  FrameReader serviceReader(service.get(), FrameRole::MANAGER_CLIENT);
  Frame registered;
  ASSERT_EQ(serviceReader.next(&registered), OK);
  ASSERT_EQ(registered.header.kind, FRAME_REGISTER_REPLY);
  ASSERT_EQ(registered.header.arg, uint32_t(OK));

  struct Looker {
    const char* what;
    PeerCredentials credentials;
    bool fromKernel;  // a plain connection: the credentials are the test process's own
  };
  const Looker lookers[] = {
      {"another user", {OTHER_USER, 61302, 5252}, false},
      {"a second client", {OTHER_USER + 1, 61402, 5353}, false},
      {"a plain connection", {geteuid(), getegid(), getpid()}, true},
  };
  std::vector<UniqueFd> clients;
  for (const Looker& looker : lookers) {
    SCOPED_TRACE(looker.what);
    clients.push_back(looker.fromKernel ? connectToManager(manager.socketPath())
                                        : manager.connectAs(looker.credentials));
    ASSERT_TRUE(clients.back().valid());
    ASSERT_TRUE(sendWithDescriptors(
        clients.back().get(), frameOf(FRAME_LOOKUP, 0, string16Payload(u"svc")), -1, 0));
    Frame reply;
    UniqueFd clientEnd;
    ASSERT_EQ(receiveFrame(clients.back().get(), FrameRole::MANAGER_CLIENT, &reply, &clientEnd),
              OK);
    EXPECT_EQ(reply.header.kind, FRAME_LOOKUP_REPLY);
    EXPECT_EQ(reply.header.arg, uint32_t(OK));
    EXPECT_TRUE(clientEnd.valid());
    ASSERT_GE(reply.payload.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin(), reply.payload.begin() + 4),
              littleEndianWords({uint32_t(host.pid)}));
    Frame connect;
    UniqueFd serviceEnd;
    ASSERT_EQ(serviceReader.next(&connect, &serviceEnd), OK);
    EXPECT_EQ(connect.header.kind, FRAME_CONNECT);
    EXPECT_EQ(connect.header.arg, OBJECT);
    EXPECT_EQ(connect.payload,
              littleEndianWords({uint32_t(looker.credentials.uid),
                                 uint32_t(looker.credentials.gid),
                                 uint32_t(looker.credentials.pid)}));
    EXPECT_TRUE(serviceEnd.valid());
  }

  // The registrant looking itself up: its CONNECT comes before its answer, and names itself.
  ASSERT_TRUE(sendWithDescriptors(service.get(), frameOf(FRAME_LOOKUP, 0, string16Payload(u"svc")),
                                  -1, 0));
  Frame connect;
  ASSERT_EQ(serviceReader.next(&connect), OK);
  EXPECT_EQ(connect.header.kind, FRAME_CONNECT);
  EXPECT_EQ(connect.payload,
            littleEndianWords({uint32_t(host.uid), uint32_t(host.gid), uint32_t(host.pid)}));
  Frame reply;
  ASSERT_EQ(serviceReader.next(&reply), OK);
  EXPECT_EQ(reply.header.kind, FRAME_LOOKUP_REPLY);
  EXPECT_EQ(reply.header.arg, uint32_t(OK));
}

}  // namespace
}  // namespace ipcpoke
