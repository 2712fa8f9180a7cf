// Programs started with standard input, output or error closed: none of them ever puts a socket
// of its own on descriptors 0 to 2, so a write meant for a closed stream fails instead of going
// into a connection, and the closed slots stay closed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/private_system.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {
namespace {

// `program args...` run by sh with the redirections in `closing` (such as ">&-") applied.
std::vector<std::string> closedStreams(const std::string& closing, const std::string& program,
                                       const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"-c", "exec \"$@\" " + closing, "sh", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

constexpr const char* SHELL = "/bin/sh";

// True when none of descriptors 0, 1 and 2 is open in the process.
bool standardSlotsClosed(pid_t pid) {
  for (int fd = 0; fd <= 2; ++fd) {
    std::string entry = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (access(entry.c_str(), F_OK) == 0) return false;
  }
  return true;
}

// Polls until a manager answers on the system's socket.
bool managerAnswers(const PrivateSystem& system) {
  for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS; monotonicMs() < deadline;
       usleep(10000)) {
    if (system.runTool({"list"}).status == 0) return true;
  }
  return false;
}

// `ipcpoke list >&-` with a listing longer than the output buffer, and `ipcpoke call nosuch 1
// 2>&-`, once wrote their output into the manager connection, which had taken the closed slot.
TEST(StandardStreamsTest, AClosedStreamIsNeverAConnection) {
  PrivateSystem system;
  ASSERT_TRUE(
      system.startService(managerBinary(), {"--socket", system.socketPath(), "--verbose"}, {}));
  ASSERT_TRUE(managerAnswers(system));
  std::vector<std::string> names = {"echo", "adder"};
  ASSERT_TRUE(system.startService(
      SHELL, closedStreams("<&- >&- 2>&-", demoBinary(), {"--extra", "500"}), names));
  ProcessResult listed = system.runProgram(SHELL, closedStreams(">&-", toolBinary(), {"list"}));
  EXPECT_TRUE(listed.exited) << listed.describe();
  ProcessResult called =
      system.runProgram(SHELL, closedStreams("2>&-", toolBinary(), {"call", "nosuch", "1"}));
  EXPECT_EQ(called.status, 10) << called.describe();
  // A client of the demo makes it take a descriptor from the manager.
  EXPECT_EQ(system.runTool({"call", "echo", "1"}).status, 0);
  EXPECT_TRUE(standardSlotsClosed(system.service(1)->pid()));
  // Every connection the tools opened closed cleanly.
  EXPECT_TRUE(system.runTool({"check", "echo"}).status == 0);
  EXPECT_EQ(system.logs().find("dropped"), std::string::npos) << system.logs();
}

TEST(StandardStreamsTest, TheManagerKeepsClosedStreamsClosed) {
  PrivateSystem system;
  ASSERT_TRUE(system.startService(
      SHELL, closedStreams("<&- >&- 2>&-", managerBinary(), {"--socket", system.socketPath()}),
      {}));
  ASSERT_TRUE(managerAnswers(system));
  ASSERT_TRUE(system.startFixture({"closed=t.IClosed"}));
  EXPECT_EQ(system.runTool({"call", "closed", "1"}).status, 0);
  EXPECT_TRUE(standardSlotsClosed(system.service(0)->pid()));
}

}  // namespace
}  // namespace ipcpoke::harness
