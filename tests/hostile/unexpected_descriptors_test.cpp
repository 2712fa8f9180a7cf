// Frames that carry descriptors or flags their receiver does not expect. A real manager or
// service never sends them, so the test plays that peer itself, on a real connection to the real
// ipcpoke or the real service library: each such frame is a protocol error, the connection is
// closed, and every descriptor that came with it is closed too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "support/raw_peer.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "transport/socket_wait.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::ChildProcess;
using harness::PrivateSystem;
using harness::ProcessResult;
using harness::STARTUP_DEADLINE_MS;

// A pipe whose write end is handed out: once every copy of it is closed, the read end sees the
// end of the stream, which shows the receiver closed what it was sent.
struct Witness {
  UniqueFd read;
  UniqueFd write;
  Witness() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      read.reset(ends[0]);
      write.reset(ends[1]);
    }
  }
  bool closedEverywhere() {
    write.reset();
    // A pipe with no writer left polls as hung up, with nothing to read.
    status_t status = waitFor(read.get(), POLLIN, STARTUP_DEADLINE_MS);
    return status == DEAD_OBJECT || (status == OK && ::read(read.get(), &byte, 1) == 0);
  }
  char byte = 0;
};

UniqueFd listenOn(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 16) != 0) {
    return UniqueFd();
  }
  return fd;
}

UniqueFd acceptOne(int listener) {
  if (waitFor(listener, POLLIN, STARTUP_DEADLINE_MS) != OK) return UniqueFd();
  return UniqueFd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

ProcessResult runTool(const PrivateSystem& system, const std::vector<std::string>& args,
                      const std::function<void(int manager)>& playManager, int listener) {
  harness::SpawnRequest request;
  request.path = harness::toolBinary();
  request.name = "ipcpoke";
  request.args = args;
  request.env = system.environment();
  std::string error;
  std::unique_ptr<ChildProcess> tool = ChildProcess::start(request, &error);
  if (!tool) return ProcessResult();
  UniqueFd connection = acceptOne(listener);
  if (connection.valid()) playManager(connection.get());
  connection.reset();
  return tool->finish(harness::RUN_DEADLINE_MS);
}

// Answers each request the tool sends with `answer` until the tool hangs up, or until `answer`
// answers false, which hangs up on the tool.
std::function<void(int)> answering(const std::function<bool(int, const Frame&)>& answer) {
  return [answer](int manager) {
    Frame request;
    while (receiveFrame(manager, FrameRole::MANAGER, &request, nullptr) == OK &&
           answer(manager, request)) {
    }
  };
}

// The client takes what its manager sends only as the protocol has it: a stray descriptor, a
// second one, or a flag is a protocol error, and the manager is lost as if it had broken off.
TEST(UnexpectedDescriptorsTest, TheClientRefusesStrayDescriptorsAndFlagsFromItsManager) {
  PrivateSystem system;
  UniqueFd listener = listenOn(system.socketPath());
  ASSERT_TRUE(listener.valid());
  Witness spare;
  auto hangUp = [](int, const Frame&) { return false; };
  auto listReply = [&](int flags, int copies) {
    // The listing's one name is then looked up for its interface, and is gone.
    return [&spare, flags, copies](int manager, const Frame& request) {
      if (request.header.kind == FRAME_LOOKUP) {
        return sendWithDescriptors(manager, frameOf(FRAME_LOOKUP_REPLY, uint32_t(-2), {}), -1, 0);
      }
      sendWithDescriptors(manager, frameOf(FRAME_LIST_REPLY, 0, listPage({u"a"}), flags),
                          spare.write.get(), copies);
      return true;
    };
  };
  auto lookupReply = [&](int flags, int32_t status, int copies) {
    return [&spare, flags, status, copies](int manager, const Frame&) {
      // A found name's answer names its host: a pid and a connection number.
      std::vector<uint8_t> host;
      if (status == 0) host = {1, 0, 0, 0, 16, 0, 0, 0};
      sendWithDescriptors(manager,
                          frameOf(FRAME_LOOKUP_REPLY, uint32_t(status), host, flags),
                          spare.write.get(), copies);
      return true;
    };
  };
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<bool(int, const Frame&)> answer;
  };
  const Case cases[] = {
      {"a listing carrying a descriptor", {"list"}, listReply(0, 1)},
      {"a listing with flags", {"list"}, listReply(0x8000, 0)},
      {"a found name with two descriptors", {"check", "a"}, lookupReply(0, 0, 2)},
      {"a found name with flags", {"check", "a"}, lookupReply(4, 0, 1)},
      {"a missing name carrying a descriptor", {"check", "a"}, lookupReply(0, -2, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessResult brokenOff = runTool(system, c.args, answering(hangUp), listener.get());
    ProcessResult bad = runTool(system, c.args, answering(c.answer), listener.get());
    EXPECT_EQ(bad.out, brokenOff.out);
    EXPECT_EQ(bad.err, "ipcpoke: Lost the service manager: PROTOCOL_ERROR (-71)\n");
    EXPECT_EQ(bad.status, brokenOff.status);
  }
  // The sound answers read differently, so the comparisons above do tell.
  ProcessResult listed = runTool(system, {"list"}, answering(listReply(0, 0)), listener.get());
  EXPECT_EQ(listed.out.substr(0, 23), "Found 1 services:\n0\ta: ");
  ProcessResult found =
      runTool(system, {"check", "a"}, answering(lookupReply(0, 0, 1)), listener.get());
  EXPECT_EQ(found.out, "Service a: found\n");
}

// A service host takes a client connection only from a CONNECT that carries exactly one
// descriptor and no flag. Anything else drops its manager connection, closing what came with
// it, and the host connects again and registers its names anew.
TEST(UnexpectedDescriptorsTest, TheServiceLibraryRefusesStrayDescriptorsAndFlagsFromItsManager) {
  struct Case {
    const char* what;
    uint16_t flags;
    int copies;
  };
  const Case cases[] = {
      {"a CONNECT with two descriptors", 0, 2},
      {"a CONNECT with flags", 1, 1},
      {"a CONNECT without its descriptor", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PrivateSystem system;
    UniqueFd listener = listenOn(system.socketPath());
    ASSERT_TRUE(listener.valid());
    harness::SpawnRequest request;
    request.path = harness::fixtureBinary();
    request.args = {"--service", "s=t.IS"};
    request.env = system.environment();
    request.capture = harness::Capture::LOG_FILE;
    request.logPath = system.directory() + "/fixture.log";
    std::string error;
    std::unique_ptr<ChildProcess> service = ChildProcess::start(request, &error);
    ASSERT_TRUE(service) << error;

    UniqueFd first = acceptOne(listener.get());
    Frame registration;
    // A host asks the manager's STATUS first, in the same write as its REGISTER; answered as a
    // manager that takes no watch would.
    FrameReader firstReader(first.get(), FrameRole::MANAGER);
    ASSERT_EQ(firstReader.next(&registration), OK);
    ASSERT_EQ(registration.header.kind, FRAME_STATUS);
    ASSERT_TRUE(sendWithDescriptors(first.get(), frameOf(FRAME_STATUS_REPLY, 0, {}), -1, 0));
    ASSERT_EQ(firstReader.next(&registration), OK);
    ASSERT_EQ(registration.header.kind, FRAME_REGISTER);
    ASSERT_TRUE(sendWithDescriptors(first.get(), frameOf(FRAME_REGISTER_REPLY, 0, {}), -1, 0));
    // A sound CONNECT, answered, shows the host serving before the bad one comes.
    std::vector<uint8_t> caller(CONNECT_PAYLOAD_SIZE, 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd client(pair[0]);
    UniqueFd serviceEnd(pair[1]);
    ASSERT_TRUE(sendWithDescriptors(
        first.get(), frameOf(FRAME_CONNECT, registration.header.arg, caller), serviceEnd.get(), 1));
    serviceEnd.reset();
    ASSERT_TRUE(serviceAnswers(client.get()));
    Witness witness;
    ASSERT_TRUE(sendWithDescriptors(
        first.get(), frameOf(FRAME_CONNECT, registration.header.arg, caller, c.flags),
        witness.write.get(), c.copies));
    EXPECT_TRUE(closedWithoutAnswer(first.get()));
    EXPECT_TRUE(witness.closedEverywhere());

    UniqueFd second = acceptOne(listener.get());
    Frame again;
    FrameReader secondReader(second.get(), FrameRole::MANAGER);
    ASSERT_EQ(secondReader.next(&again), OK);
    EXPECT_EQ(again.header.kind, FRAME_STATUS);
    ASSERT_EQ(secondReader.next(&again), OK);
    EXPECT_EQ(again.header.kind, FRAME_REGISTER);
    EXPECT_EQ(again.payload, registration.payload);
    EXPECT_TRUE(service->running());
  }
}

}  // namespace
}  // namespace ipcpoke::hostile
