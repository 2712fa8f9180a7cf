// What a service learns of its caller: the demo's whoami service answers the uid, gid and pid of
// whoever calls it, here the real ipcpoke run as root and as another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
    SpawnRequest request;
    request.path = caller.prefix.empty() ? toolBinary() : SETPRIV;
    request.name = caller.prefix.empty() ? "ipcpoke" : SETPRIV;
    request.args = caller.prefix;
    if (!caller.prefix.empty()) request.args.push_back(toolBinary());
    request.args.insert(request.args.end(), {"call", "whoami", "1"});
    request.env = system.environment();
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
    ASSERT_NE(child, nullptr) << error;
    // setpriv replaces itself with the tool, so the pid is the caller's own.
    pid_t pid = child->pid();
    ProcessResult got = child->finish(RUN_DEADLINE_MS);
    if (!caller.prefix.empty() && (got.status == 126 || got.status == 127)) {
      GTEST_SKIP() << "the build directory is not reachable for another user";
    }
    Parcel reply;
    reply.writeInt32(int32_t(caller.uid));
    reply.writeInt32(int32_t(caller.gid));
    reply.writeInt32(int32_t(pid));
    EXPECT_EQ(got.out, resultLine(reply)) << "uid " << caller.uid;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
  }
}

}  // namespace
}  // namespace ipcpoke::harness
