/*
 * Checks the child-process harness against real shell commands: captured output, environment,
 * argv[0], and the ways a child can end. Most cases go through runProcess(), which starts and
 * finishes a child in one call, while the stop test holds the child object to look at it before
 * and after the signal. One test goes through PrivateSystem to see that a service's early end
 * reaches the caller as a readable failure.
 */
#include "harness/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "harness/private_system.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {
namespace {

// The 60000 ms deadline is there to end a hang; scripts passed here should finish long before it.
ProcessResult runShell(const std::string& script, Capture capture = Capture::SEPARATE,
                       const std::vector<std::string>& env = {}) {
  SpawnRequest request;
  request.path = "/bin/sh";
  request.args = {"-c", script};
  request.env = env;
  request.capture = capture;
  return runProcess(request, 60000);
}

// The last case writes 300000 and then 200000 bytes, more than a default Linux pipe holds. A
// reader that waited for the end of stdout first would hang, because the shell keeps stdout open
// while the second head is blocked on stderr.
TEST(ChildProcessTest, CapturesEachStreamAndTheExitStatus) {
  struct Case {
    std::string script;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"exit 0", "", "", 0},
      {"printf out; printf err >&2; exit 3", "out", "err", 3},
      {"printf 'a\\nb\\n'", "a\nb\n", "", 0},
      {"cat", "", "", 0},  // stdin is /dev/null, so cat ends at once
      {"head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2", std::string(300000, '\0'),
       std::string(200000, '\0'), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult got = runShell(c.script);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_TRUE(got.exited);
    EXPECT_EQ(got.status, c.status);
  }
}

TEST(ChildProcessTest, CombinedCaptureKeepsTheOrderOfWrites) {
  ProcessResult got = runShell("echo 1; echo 2 >&2; echo 3; echo 4 >&2", Capture::COMBINED);
  EXPECT_EQ(got.out, "1\n2\n3\n4\n");
  EXPECT_EQ(got.err, "");
}

TEST(ChildProcessTest, EnvironmentDropsInheritedSettingsAndAddsGivenOnes) {
  setenv("IPCPOKE_MANAGER_SOCKET", "inherited", 1);
  // A readiness socket the test run was given belongs to the run, not to what it starts.
  setenv("NOTIFY_SOCKET", "inherited", 1);
  // The `-unset` form prints its word just when the variable is absent, so a variable passed on
  // with an empty value would also fail the comparison.
  ProcessResult got = runShell("echo \"${IPCPOKE_MANAGER_SOCKET-unset} ${NOTIFY_SOCKET-unset} $EXTRA\"",
                               Capture::SEPARATE, {"EXTRA=given"});
  unsetenv("IPCPOKE_MANAGER_SOCKET");
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(got.out, "unset unset given\n");
}

// With -c and no further operands, the shell takes $0 from argv[0], which makes the given name
// visible in the output.
TEST(ChildProcessTest, ArgumentZeroIsTheGivenName) {
  SpawnRequest request;
  request.path = "/bin/sh";
  request.name = "shortname";
  request.args = {"-c", "echo $0"};
  EXPECT_EQ(runProcess(request, 60000).out, "shortname\n");
}

TEST(ChildProcessTest, ReportsADeathBySignal) {
  ProcessResult got = runShell("kill -9 $$");
  EXPECT_FALSE(got.exited);
  EXPECT_EQ(got.signal, SIGKILL);
}

TEST(ChildProcessTest, KillsAChildThatOutlivesItsDeadline) {
  SpawnRequest request;
  request.path = "/bin/sh";
  // exec puts sleep in the shell's place, so the pid that gets killed is the sleeper itself and no
  // grandchild is left behind.
  request.args = {"-c", "exec sleep 1000"};
  ProcessResult got = runProcess(request, 50);
  EXPECT_TRUE(got.killed);
  EXPECT_FALSE(got.exited);
}

TEST(ChildProcessTest, StopSendsTheSignalAndReaps) {
  SpawnRequest request;
  request.path = "/bin/sh";
  request.args = {"-c", "exec sleep 1000"};
  // Without pipes finish() has nothing to read and goes straight to waiting for the end, so this
  // covers the path background processes take.
  request.capture = Capture::LOG_FILE;
  request.logPath = "/dev/null";
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
  ASSERT_TRUE(child) << error;
  EXPECT_TRUE(child->running());
  ProcessResult got = child->stop(SIGTERM, 60000);
  EXPECT_FALSE(got.killed);
  EXPECT_EQ(got.signal, SIGTERM);
  EXPECT_FALSE(child->running());
}

// The harness waits for a service's readiness notice; one that ends first fails its start at
// once with how it ended, instead of after the start-up bound.
TEST(PrivateSystemTest, AServiceThatEndsBeforeItIsReadyFailsItsStartAtOnce) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  const int64_t started = monotonicMs();
  ::testing::AssertionResult result = system.startService("/bin/sh", {"-c", "exit 4"}, {"gone"});
  EXPECT_FALSE(result);
  EXPECT_NE(std::string(result.message()).find("ended before it was ready (exit status 4)"),
            std::string::npos)
      << result.message();
  // Only a hang is caught here, well inside the bound a missed end would wait out.
  EXPECT_LT(monotonicMs() - started, STARTUP_DEADLINE_MS / 2);
}

// No child object exists after a failed spawn, so the error string is the caller's only account of
// it.
TEST(ChildProcessTest, ASpawnFailureIsReported) {
  SpawnRequest request;
  request.path = "/nonexistent/program";
  std::string error;
  EXPECT_FALSE(ChildProcess::start(request, &error));
  EXPECT_NE(error, "");
}

}  // namespace
}  // namespace ipcpoke::harness
