// scripts/demo.sh, the tour `make demo` runs: its whole output, and that it leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/child_process.h"
#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "ipcpoke/parcel.h"

namespace ipcpoke::harness {
namespace {

// The script path comes first, since sh runs its first operand and hands the rest on as $1 and up.
// TMPDIR points the script's temporary files at a directory the caller can inspect afterwards;
// processesUsing() searches for that same path.
ProcessResult runDemoScript(const std::vector<std::string>& args, const std::string& tmpDir) {
  SpawnRequest request;
  request.path = "/bin/sh";
  request.args = {IPCPOKE_DEMO_SCRIPT};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.env = {"TMPDIR=" + tmpDir};
  return runProcess(request, RUN_DEADLINE_MS);
}

// Processes whose environment points at a manager socket under `dir`.
int processesUsing(const std::string& dir) {
  int count = 0;
  // A prefix match: the value goes on past `dir`, so a socket at any depth below it counts.
  const std::string marker = "IPCPOKE_MANAGER_SOCKET=" + dir;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // An entry without a readable environ, such as /proc/meminfo or a process that has just
    // exited, leaves the text empty and is not counted. The variables are separated by NUL bytes,
    // which std::string keeps, so find() searches past them.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().find(marker) != std::string::npos) ++count;
  }
  return count;
}

TEST(DemoScriptTest, RunsTheTourAndCleansUp) {
  PrivateSystem scratch;  // only its directory, as the script's TMPDIR
  const std::u16string echo = u"demo.IEcho";
  // Stops at the whoami command line, because the reply after it holds a pid that differs on each
  // run.
  const std::string expected =
      "A private manager and the demo services echo, adder, calc and whoami are running.\n"
      "\n$ ipcpoke check echo\nService echo: found\n"
      "\n$ ipcpoke check nosuch\nService nosuch: not found\n"
      "\n$ ipcpoke list\nFound 4 services:\n0\tadder: [demo.IAdder]\n1\tcalc: [demo.ICalc]\n"
      "2\techo: [demo.IEcho]\n3\twhoami: [demo.IWhoAmI]\n"
      "\n$ ipcpoke call echo 1 i32 7 s16 hi null\n" +
      resultLine(requestOf(echo, {7, u"hi", NullBinder{}})) +
      "\n$ ipcpoke call echo 2 intent action=VIEW data=demo://x launchFlags=16\n" +
      resultLine(
          requestOf(echo, {Intent{.action = u"VIEW", .data = u"demo://x", .launchFlags = 16}})) +
      "\n$ ipcpoke call adder 1 i32 2 i32 40\n" + resultLine(int32Reply(42)) +
      "\n$ ipcpoke call calc 1 i32 2 i32 40\n" + resultLine(int32Reply(42)) +
      "\n$ ipcpokectl call calc add 2 40\nsum: 42\n"
      "\n$ ipcpoke call whoami 1\n";
  const std::string ending = "\nStopping the demo services and the manager.\n";

  ProcessResult got = runDemoScript({IPCPOKE_BIN_DIR}, scratch.directory());
  // whoami answers with the pid of the ipcpoke the script ran, which only the output tells; the
  // rest of that reply, the caller's uid and gid, is known.
  std::string pidWord = got.out.size() > expected.size() + 48
                            ? got.out.substr(expected.size() + 48, 8)
                            : std::string();
  // The pid is the third word of the dump: 16 characters of "Result: Parcel(" with its newline, 14
  // of offset column and two words of 9 with their spaces make 48. Output too short for that
  // leaves pidWord empty, which strtol reads as 0, so the comparison below fails with both texts
  // shown instead of substr throwing.
  Parcel whoami;
  whoami.writeInt32(int32_t(getuid()));
  whoami.writeInt32(int32_t(getgid()));
  whoami.writeInt32(int32_t(strtol(pidWord.c_str(), nullptr, 16)));
  EXPECT_EQ(got.out, expected + resultLine(whoami) + ending);
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(got.exited) << got.describe();
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(scratch.directory()));
  // An empty directory alone would not prove this: a daemon can outlive its deleted socket file.
  EXPECT_EQ(processesUsing(scratch.directory()), 0);
}

TEST(DemoScriptTest, RefusesAMissingBinaryDirectory) {
  PrivateSystem scratch;
  // Inside a fresh scratch directory, so the path cannot exist by chance.
  const std::string bin = scratch.directory() + "/nothing-here";
  ProcessResult got = runDemoScript({bin}, scratch.directory());
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "demo.sh: " + bin + "/ipcpoke not found; build first with make\n");
  EXPECT_EQ(got.status, 1);
  // A missing argument is a usage error, told apart from a missing build by status 2 instead of 1.
  got = runDemoScript({}, scratch.directory());
  EXPECT_EQ(got.err, "usage: demo.sh BIN_DIR\n");
  EXPECT_EQ(got.status, 2);
}

}  // namespace
}  // namespace ipcpoke::harness
