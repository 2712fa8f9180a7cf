// The manager daemon and the service processes around it, seen from outside: start-up over what
// is left on its socket, registration through the service library, names that live as long as
// their process, registration by another user, and the demo's own refusals. What the manager
// answers to raw frames is shown in platform/manager/manager_protocol_test.cpp, and what the
// daemon does with signals and its files in platform/manager/manager_daemon_test.cpp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/process_figures.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::harness {
namespace {

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void leaveStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

std::string utf8Repeat(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(DaemonTest, RegistrationRules) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"dup=t.IFirst"}));
  // Which units a name may hold is the manager's rule, shown unit by unit in its own tests; here
  // the service library refuses before it asks, and counts units after converting the UTF-8.
  struct Refusal {
    const char* why;
    std::string name;
    std::string status;
  };
  const Refusal refusals[] = {
      {"empty", "", "BAD_VALUE (-22)"},
      {"control character", "bad\x01name", "BAD_VALUE (-22)"},
      {"a C1 control, two bytes in UTF-8", "c1\xc2\x80", "BAD_VALUE (-22)"},
      {"1025 units", std::string(1025, 'n'), "BAD_VALUE (-22)"},
      {"1026 units in 513 code points", utf8Repeat("\xf0\x9f\x98\x80", 513), "BAD_VALUE (-22)"},
      {"held by another process", "dup", "ALREADY_EXISTS (-17)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.why);
    ProcessResult got = system.runProgram(fixtureBinary(), {"--service", r.name + "=t.ISecond"});
    EXPECT_EQ(got.err, "ipcpoke-fixture: cannot register " + r.name + ": " + r.status + "\n");
    EXPECT_EQ(got.status, 3);
  }
  // One process may not hold a name twice either.
  ProcessResult twice =
      system.runProgram(fixtureBinary(), {"--service", "same=t.I", "--service", "same=t.I"});
  EXPECT_EQ(twice.err, "ipcpoke-fixture: cannot register same: ALREADY_EXISTS (-17)\n");
  EXPECT_EQ(twice.status, 3);

  ASSERT_TRUE(system.startFixture({std::string(1024, 'n') + "=t.ILong"}));
  ASSERT_TRUE(system.startFixture({utf8Repeat("\xf0\x9f\x98\x80", 512) + "=t.ISmiles"}));
  ASSERT_TRUE(system.startFixture({"with space=t.ISpace", "caf\xc3\xa9=t.ICafe"}));
  // The process that failed its second registration took its first name with it when it exited.
  ASSERT_TRUE(system.waitForNameGone("same"));
  // A refused registrant left the holder's name alone.
  expectToolCases(system, {{{"list"},
                            "Found 5 services:\n"
                            "0\tcaf\xc3\xa9: [t.ICafe]\n"
                            "1\tdup: [t.IFirst]\n"
                            "2\t" +
                                std::string(1024, 'n') +
                                ": [t.ILong]\n"
                                "3\twith space: [t.ISpace]\n"
                                "4\t" +
                                utf8Repeat("\xf0\x9f\x98\x80", 512) + ": [t.ISmiles]\n",
                            "",
                            0}});
}

TEST(DaemonTest, NamesLiveAsLongAsTheirProcess) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"short=t.IShort", "lived=t.ILived"}));
  ASSERT_TRUE(system.startFixture({"stays=t.IStays"}));
  system.service(0)->stop(SIGKILL, STARTUP_DEADLINE_MS);
  ASSERT_TRUE(system.waitForNameGone("short"));
  ASSERT_TRUE(system.waitForNameGone("lived"));
  expectToolCases(system, {{{"list"}, "Found 1 services:\n0\tstays: [t.IStays]\n", "", 0}});
  // The freed name can be taken again.
  ASSERT_TRUE(system.startFixture({"short=t.IAgain"}));
  expectToolCases(system, {{{"call", "short", "1"},
                            "Result: Parcel(\n"
                            "  0x00000000: 00000008 002e0074 00410049 00610067 '....t...I.A.g.a.'\n"
                            "  0x00000010: 006e0069 00000000                   'i.n.....'\n"
                            ")\n",
                            "",
                            0}});
}

TEST(DaemonTest, StartsOverAStaleSocketFile) {
  PrivateSystem system;
  leaveStaleSocket(system.socketPath());
  ASSERT_TRUE(fileExists(system.socketPath()));
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"fresh=t.IFresh"}));
  expectToolCases(system, {{{"list"}, "Found 1 services:\n0\tfresh: [t.IFresh]\n", "", 0}});
}

TEST(DaemonTest, FindsItsSocketThroughTheEnvironment) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager(false));
  ASSERT_TRUE(system.startFixture({"env=t.IEnv"}));
  expectToolCases(system, {{{"check", "env"}, "Service env: found\n", "", 0}});
}

TEST(DaemonTest, RefusesASecondManagerOnALiveSocket) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"kept=t.IKept"}));
  ProcessResult second = system.runProgram(managerBinary(), {"--socket", system.socketPath()});
  EXPECT_TRUE(second.exited) << second.describe();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "ipcpoke-manager: another manager is already running on " + system.socketPath() + "\n");
  // The live manager keeps its socket and its names, and takes new ones.
  expectToolCases(system, {{{"list"}, "Found 1 services:\n0\tkept: [t.IKept]\n", "", 0}});
  ASSERT_TRUE(system.startFixture({"still=t.IStill"}));
}

TEST(DaemonTest, ServicesRegisterAgainAfterAManagerRestart) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"phoenix=t.IPhoenix"}));
  ProcessResult ended = system.stopManager(SIGTERM);
  ASSERT_TRUE(ended.exited) << ended.describe();
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.waitForNames({"phoenix"}));
  expectToolCases(system, {{{"list"}, "Found 1 services:\n0\tphoenix: [t.IPhoenix]\n", "", 0}});
}

// `ipcpoke-manager & ipcpoke-demo &` once failed whenever the demo won the race: a service
// started before its manager now waits for it, says so once after a second, and registers as
// soon as the manager listens. A stop ends the wait.
TEST(DaemonTest, AServiceStartedBeforeItsManagerWaitsForIt) {
  PrivateSystem system;
  SpawnRequest early;
  early.path = demoBinary();
  early.name = "ipcpoke-demo";
  early.env = system.environment();
  early.capture = Capture::LOG_FILE;
  early.logPath = system.directory() + "/early.log";
  std::string error;
  std::unique_ptr<ChildProcess> demo = ChildProcess::start(early, &error);
  ASSERT_TRUE(demo) << error;
  SpawnRequest stopped = early;
  stopped.logPath = system.directory() + "/stopped.log";
  std::unique_ptr<ChildProcess> given = ChildProcess::start(stopped, &error);
  ASSERT_TRUE(given) << error;
  const std::string waiting =
      "ipcpoke-demo: waiting for the service manager at " + system.socketPath() + "\n";
  auto logOf = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (int64_t deadline = monotonicMs() + STARTUP_DEADLINE_MS;
       logOf(early.logPath) != waiting && monotonicMs() < deadline; usleep(10000)) {
  }
  EXPECT_EQ(logOf(early.logPath), waiting);
  ProcessResult ended = given->stop(SIGTERM, STARTUP_DEADLINE_MS);
  EXPECT_TRUE(ended.exited) << ended.describe();

  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.waitForNames({"echo", "adder"}));
  EXPECT_TRUE(demo->running());
  // Said once, however long the wait.
  EXPECT_EQ(logOf(early.logPath), waiting);
}

TEST(DaemonTest, DemoRefusesToRunWithoutItsNames) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"echo=t.ITaken"}));
  ProcessResult taken = system.runProgram(demoBinary(), {});
  EXPECT_TRUE(taken.exited) << taken.describe();
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "ipcpoke-demo: cannot register echo: ALREADY_EXISTS (-17)\n");
  ASSERT_TRUE(system.waitForNameGone("adder"));
  expectToolCases(system, {{{"list"}, "Found 1 services:\n0\techo: [t.ITaken]\n", "", 0}});
}

// Registration is for the manager's own uid and root; looking up and listing is for everyone.
TEST(DaemonTest, OnlyTheManagersUidOrRootMayRegister) {
  const char* const SETPRIV = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a process as another user";
  }
  const std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};
  auto nobody = [&](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = asNobody;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"held=t.IHeld"}));
  if (system.runProgram(SETPRIV, nobody(fixtureBinary(), {"--bad"})).status != 2) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  ProcessResult refused =
      system.runProgram(SETPRIV, nobody(fixtureBinary(), {"--service", "mine=t.IMine"}));
  EXPECT_EQ(refused.err, "ipcpoke-fixture: cannot register mine: PERMISSION_DENIED (-1)\n");
  EXPECT_EQ(refused.status, 3);
  ProcessResult listed = system.runProgram(SETPRIV, nobody(toolBinary(), {"list"}));
  EXPECT_EQ(listed.out, "Found 1 services:\n0\theld: [t.IHeld]\n");
  EXPECT_EQ(listed.status, 0);
  ProcessResult called = system.runProgram(SETPRIV, nobody(toolBinary(), {"call", "held", "1"}));
  EXPECT_EQ(called.out, resultLine(requestOf(u"t.IHeld", {})));
  EXPECT_EQ(called.status, 0);
  // The refused name stays free for the manager's own uid.
  ASSERT_TRUE(system.startFixture({"mine=t.IMine"}));
}

// A process pays descriptors for its connections, not for the names it hosts.
TEST(DaemonTest, ManyServicesInOneProcessNeedNoMoreDescriptors) {
  PrivateSystem small;
  ASSERT_TRUE(small.startManager());
  ASSERT_TRUE(small.startDemo({}, {"echo", "adder"}));
  PrivateSystem large;
  ASSERT_TRUE(large.startManager());
  std::vector<std::string> names = {"echo", "adder"};
  for (int i = 0; i < 100; ++i) names.push_back("echo-" + std::to_string(i));
  ASSERT_TRUE(large.startDemo({"--extra", "100"}, names));
  // The connections the readiness checks made close on their own; wait until both are idle.
  size_t few = 0;
  size_t many = 0;
  for (int tries = 0; tries < 2000; ++tries, usleep(10000)) {
    few = support::figuresOf(small.service(0)->pid()).descriptors;
    many = support::figuresOf(large.service(0)->pid()).descriptors;
    if (few != 0 && few == many) break;
  }
  EXPECT_NE(few, 0u);
  EXPECT_EQ(many, few);
}

}  // namespace
}  // namespace ipcpoke::harness
