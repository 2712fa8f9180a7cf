// What a service learns of its caller: the demo's whoami service answers the uid, gid and pid of
// whoever calls it, here the real ipcpoke run as root and as another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "ipcpoke/parcel.h"
#include "support/process_figures.h"
#include "support/process_state.h"
#include "wire/frame.h"

namespace ipcpoke::harness {
namespace {

const char* const SETPRIV = "/usr/bin/setpriv";

struct Caller {
  std::vector<std::string> prefix;  // run the tool through these words (setpriv ...), or directly
  uint32_t uid;
  uint32_t gid;
};

std::unique_ptr<ChildProcess> startCall(const PrivateSystem& system, const Caller& caller,
                                       std::string* error) {
  SpawnRequest request;
  request.path = caller.prefix.empty() ? toolBinary() : SETPRIV;
  request.name = caller.prefix.empty() ? "ipcpoke" : SETPRIV;
  request.args = caller.prefix;
  if (!caller.prefix.empty()) request.args.push_back(toolBinary());
  request.args.insert(request.args.end(), {"call", "whoami", "1"});
  request.env = system.environment();
  return ChildProcess::start(request, error);
}

std::string whoamiLine(const Caller& caller, pid_t pid) {
  Parcel reply;
  reply.writeInt32(int32_t(caller.uid));
  reply.writeInt32(int32_t(caller.gid));
  reply.writeInt32(int32_t(pid));
  return resultLine(reply);
}

TEST(CallerIdentityTest, AServiceSeesEachCallersOwnUidGidAndPid) {
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to call as another user";
  }
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder", "whoami"}));

  const Caller callers[] = {
      {{}, uint32_t(getuid()), uint32_t(getgid())},
      {{"--reuid=65534", "--regid=65534", "--clear-groups"}, 65534, 65534},
      {{"--reuid=65533", "--regid=65532", "--clear-groups"}, 65533, 65532},
  };
  for (const Caller& caller : callers) {
    std::string error;
    std::unique_ptr<ChildProcess> child = startCall(system, caller, &error);
    ASSERT_NE(child, nullptr) << error;
    // setpriv replaces itself with the tool, so the pid is the caller's own.
    pid_t pid = child->pid();
    ProcessResult got = child->finish(RUN_DEADLINE_MS);
    if (!caller.prefix.empty() && (got.status == 126 || got.status == 127)) {
      GTEST_SKIP() << "the build directory is not reachable for another user";
    }
    EXPECT_EQ(got.out, whoamiLine(caller, pid)) << "uid " << caller.uid;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
}

// What one read of a copy of `fd` would take, left in place: its bytes and the descriptors that
// came with them (closed here). -1 bytes when nothing waits.
std::pair<ssize_t, size_t> peekMessage(int fd) {
  uint8_t bytes[4096];
  iovec part = {bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_CONNECT_BATCH)];
  msghdr message = {};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  size_t fds = 0;
  if (got < 0) return {-1, 0};
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      close(passed);
    }
    fds += count;
  }
  return {got, fds};
}

// The manager sends a host every CONNECT that waits for it in one message, the descriptors in
// the order of the frames. Lookups that arrive together, here held back by stopping the manager
// until every caller has asked, must each still bring the service its own caller with its own
// connection: a descriptor paired with the wrong frame would show as another caller's line. The
// host is held back too until the manager has sent everything, so the test sees that the frames
// did come as one message.
TEST(CallerIdentityTest, CallersThatLookUpTogetherEachGetTheirOwnIdentity) {
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder", "whoami"}));
  std::vector<Caller> callers;
  for (int i = 0; i < 4; ++i) callers.push_back({{}, uint32_t(getuid()), uint32_t(getgid())});
  bool otherUsers = geteuid() == 0 && access(SETPRIV, X_OK) == 0;
  if (otherUsers) {
    for (int i = 0; i < 4; ++i) {
      callers.push_back({{"--reuid=65534", "--regid=65534", "--clear-groups"}, 65534, 65534});
      callers.push_back({{"--reuid=65533", "--regid=65532", "--clear-groups"}, 65533, 65532});
    }
  }
  if (otherUsers && system.runProgram(SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                                toolBinary(), "-h"})
                            .status != 0) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  pid_t manager = system.manager()->pid();
  pid_t demo = system.service(0)->pid();
  ASSERT_EQ(kill(manager, SIGSTOP), 0);
  std::vector<std::unique_ptr<ChildProcess>> children;
  bool asked = true;
  for (const Caller& caller : callers) {
    std::string error;
    children.push_back(startCall(system, caller, &error));
    if (children.back() == nullptr) {
      kill(manager, SIGCONT);
      FAIL() << error;
    }
  }
  // Each caller has connected and sent its lookup once it sleeps, waiting for the answer.
  for (const auto& child : children) {
    asked = asked && support::waitUntilIdle(child->pid(), "ipcpoke");
  }
  ASSERT_EQ(kill(demo, SIGSTOP), 0);
  ASSERT_EQ(kill(manager, SIGCONT), 0);
  EXPECT_TRUE(asked) << "a caller never got as far as waiting for its lookup";
  bool sent = support::waitUntilIdle(manager);
  bool allowed = false;
  std::vector<UniqueFd> demoSockets = support::copiesOfSocketsOf(demo, &allowed);
  std::vector<std::pair<ssize_t, size_t>> waiting;
  for (const UniqueFd& socket : demoSockets) {
    std::pair<ssize_t, size_t> message = peekMessage(socket.get());
    if (message.first >= 0) waiting.push_back(message);
  }
  ASSERT_EQ(kill(demo, SIGCONT), 0);
  EXPECT_TRUE(sent) << "the manager never settled";
  // Taking the host's sockets needs the right to trace it, which the test has over its child.
  if (allowed) {
    const std::pair<ssize_t, size_t> batch = {
        ssize_t(callers.size() * (FRAME_HEADER_SIZE + CONNECT_PAYLOAD_SIZE)), callers.size()};
    const std::vector<std::pair<ssize_t, size_t>> oneMessage = {batch};
    EXPECT_EQ(waiting, oneMessage) << "the CONNECT frames did not wait for the host as one message";
  }
  for (size_t i = 0; i < callers.size(); ++i) {
    pid_t pid = children[i]->pid();
    ProcessResult got = children[i]->finish(RUN_DEADLINE_MS);
    EXPECT_EQ(got.out, whoamiLine(callers[i], pid)) << "caller " << i;
    EXPECT_EQ(got.err, "") << "caller " << i;
    EXPECT_EQ(got.status, 0) << "caller " << i;
  }
}

}  // namespace
}  // namespace ipcpoke::harness
