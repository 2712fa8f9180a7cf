// Output that never arrived must not pass for success: when writing standard output fails, the
// tool says so on standard error at the end of the run and exits 10, or 20 when the manager was
// lost as well.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_manager.h"
#include "support/frame_bytes.h"
#include "harness/private_system.h"
#include "harness/tool_case.h"
#include "wire/frame.h"

namespace ipcpoke::harness {
namespace {

using support::FakeManager;
using support::FakeRequest;
using support::listPage;
using support::managerReply;

const std::string NO_SPACE = "ipcpoke: Failed to write standard output: No space left on device\n";
const std::string BAD_FD = "ipcpoke: Failed to write standard output: Bad file descriptor\n";

// Runs ipcpoke with standard output redirected by `redirection`, a shell redirection.
ProcessResult runRedirected(const PrivateSystem& system, const std::string& redirection,
                            const std::vector<std::string>& toolArgs) {
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" " + redirection, toolBinary()};
  args.insert(args.end(), toolArgs.begin(), toolArgs.end());
  return system.runProgram("/bin/sh", args);
}

TEST(OutputErrorTest, LostOutputIsReported) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"echo=t.IEcho", "adder=t.IAdder"}));
  struct Target {
    const char* redirection;
    std::string err;
  };
  const Target targets[] = {
      {">/dev/full", NO_SPACE},
      {">&-", BAD_FD},          // closed
      {"1</dev/null", BAD_FD},  // open only for reading
  };
  const std::vector<std::string> commands[] = {
      {"list"}, {"check", "echo"}, {"check", "nosuch"}, {"call", "echo", "1", "i32", "7"}, {"-h"}};
  for (const Target& target : targets) {
    for (const std::vector<std::string>& command : commands) {
      SCOPED_TRACE(commandLine(command) + " " + target.redirection);
      ProcessResult got = runRedirected(system, target.redirection, command);
      EXPECT_EQ(got.err, target.err);
      EXPECT_TRUE(got.exited) << got.describe();
      EXPECT_EQ(got.status, 10);
    }
  }
  // A command that writes nothing on standard output has nothing to lose.
  ProcessResult quiet = runRedirected(system, ">/dev/full", {"call", "nosuch", "1"});
  EXPECT_EQ(quiet.err, "ipcpoke: Service nosuch does not exist\n");
  EXPECT_EQ(quiet.status, 10);
}

// A lost manager keeps its status 20; the write error is reported after everything else.
TEST(OutputErrorTest, LostManagerKeepsItsStatus) {
  PrivateSystem system;
  FakeManager fake(system.socketPath(), [](const FakeRequest& request) {
    if (request.kind == FRAME_LIST) {
      return std::optional(managerReply(FRAME_LIST_REPLY, OK, listPage({u"a", u"b"})));
    }
    if (request.name == u"a") {
      return std::optional(managerReply(FRAME_LOOKUP_REPLY, NAME_NOT_FOUND));
    }
    return std::optional<std::vector<uint8_t>>();
  });
  ASSERT_TRUE(fake.listening());
  ProcessResult got = runRedirected(system, ">/dev/full", {"list"});
  EXPECT_EQ(got.err, "ipcpoke: Lost the service manager: DEAD_OBJECT (-32)\n" + NO_SPACE);
  EXPECT_EQ(got.status, 20);
}

}  // namespace
}  // namespace ipcpoke::harness
