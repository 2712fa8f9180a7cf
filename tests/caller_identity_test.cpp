// What a service learns of its caller: the demo's whoami service answers the uid, gid and pid of
// whoever calls it, here the real ipcpoke run as root and as another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "ipcpoke/parcel.h"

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

// The manager sends a host every CONNECT that waits for it in one message, the descriptors in
// the order of the frames. Lookups that arrive together, here held back by stopping the manager
// until every caller has asked, must each still bring the service its own caller with its own
// connection: a descriptor paired with the wrong frame would show as another caller's line.
TEST(CallerIdentityTest, CallersThatLookUpTogetherEachGetTheirOwnIdentity) {
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder", "whoami"}));
  std::vector<Caller> callers;
  for (int i = 0; i < 4; ++i) callers.push_back({{}, uint32_t(getuid()), uint32_t(getgid())});
  if (geteuid() == 0 && access(SETPRIV, X_OK) == 0) {
    for (int i = 0; i < 4; ++i) {
      callers.push_back({{"--reuid=65534", "--regid=65534", "--clear-groups"}, 65534, 65534});
      callers.push_back({{"--reuid=65533", "--regid=65532", "--clear-groups"}, 65533, 65532});
    }
  }
  pid_t manager = system.manager()->pid();
  ASSERT_EQ(kill(manager, SIGSTOP), 0);
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (const Caller& caller : callers) {
    std::string error;
    children.push_back(startCall(system, caller, &error));
    if (children.back() == nullptr) {
      kill(manager, SIGCONT);
      FAIL() << error;
    }
  }
  // Time for every caller to connect and send its lookup; one that is late only makes the batch
  // smaller.
  timespec pause = {0, 300 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  ASSERT_EQ(kill(manager, SIGCONT), 0);
  for (size_t i = 0; i < callers.size(); ++i) {
    pid_t pid = children[i]->pid();
    ProcessResult got = children[i]->finish(RUN_DEADLINE_MS);
    if (!callers[i].prefix.empty() && (got.status == 126 || got.status == 127)) continue;
    EXPECT_EQ(got.out, whoamiLine(callers[i], pid)) << "caller " << i;
    EXPECT_EQ(got.err, "") << "caller " << i;
    EXPECT_EQ(got.status, 0) << "caller " << i;
  }
}

}  // namespace
}  // namespace ipcpoke::harness
