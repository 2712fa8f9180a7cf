// Activation with real processes: the manager starts the service an activation file describes on
// the first lookup of its name, once however many lookups wait, in /, answers a start that fails at
// once with its own status and the reason in the log, and a service that exits when idle is
// started again, a lookup racing its exit answered by the next instance, a service whose
// starts fail is started at most once a second, and a file another user could have written is
// refused, by a reload and at the start, and nothing of it is started.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/text_file.h"

namespace ipcpoke::harness {
namespace {

const char* const CTL = IPCPOKE_CTL_BINARY;
const char* const SETPRIV = "/usr/bin/setpriv";

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(system_.directory().c_str(), 0755), 0);
    serviceDir_ = system_.directory() + "/services";
    policyDir_ = system_.directory() + "/policy";
    ASSERT_EQ(mkdir(serviceDir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(policyDir_.c_str(), 0755), 0);
  }

  void addService(const std::string& file, const std::string& names, const std::string& exec,
                  const std::string& more = "") {
    writeFile(serviceDir_ + "/" + file,
              "[Service]\nNames = " + names + "\nExec = " + exec + "\n" + more);
  }

  ::testing::AssertionResult startManager(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--service-dir", serviceDir_, "--policy-dir", policyDir_};
    args.insert(args.end(), extra.begin(), extra.end());
    return system_.startManager(true, args);
  }

  std::unique_ptr<ChildProcess> startTool(const std::vector<std::string>& args) {
    SpawnRequest request;
    request.path = toolBinary();
    request.name = "ipcpoke";
    request.args = args;
    request.env = system_.environment();
    std::string error;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  // The services the manager started are not the harness's children: they end with the test.
  void TearDown() override {
    if (system_.manager() == nullptr) return;
    kill(system_.manager()->pid(), SIGCONT);
    std::istringstream lines(system_.runProgram(CTL, {"list"}).out);
    for (std::string line; std::getline(lines, line);) {
      size_t pidAt = line.find('\t', line.find('\t') + 1);
      if (pidAt == std::string::npos) continue;
      pid_t pid = pid_t(std::atol(line.c_str() + pidAt + 1));
      if (pid > 0) kill(pid, SIGTERM);
    }
  }

  // `ipcpokectl monitor`, once the manager counts it: every event after this comes out of it,
  // on its standard output or, with `logPath`, into that file, which keeps up however many come.
  std::unique_ptr<ChildProcess> startMonitor(const std::string& logPath = "") {
    SpawnRequest request;
    request.path = CTL;
    request.args = {"monitor"};
    request.env = system_.environment();
    if (!logPath.empty()) {
      request.capture = Capture::LOG_FILE;
      request.logPath = logPath;
    }
    std::string error;
    std::unique_ptr<ChildProcess> monitor = ChildProcess::start(request, &error);
    EXPECT_NE(monitor, nullptr) << error;
    if (monitor) {
      EXPECT_TRUE(system_.waitForMonitors(1, monitor.get()));
    }
    return monitor;
  }

  // The pid ipcpokectl lists for `name`, or 0.
  pid_t ownerOf(const std::string& name) {
    ProcessResult listed = system_.runProgram(CTL, {"list"});
    size_t at = listed.out.find(name + "\t");
    if (at == std::string::npos) return 0;
    size_t pidAt = listed.out.find('\t', listed.out.find('\t', at) + 1) + 1;
    return pid_t(std::stol(listed.out.substr(pidAt)));
  }

  PrivateSystem system_;
  std::string serviceDir_;
  std::string policyDir_;
};

TEST_F(ActivationTest, AHundredFirstLookupsStartExactlyOneProcessAndAreAllAnswered) {
  addService(
      "a.service", "org.act.A org.act.B",
      std::string(fixtureBinary()) + " --service org.act.A=test.I --service org.act.B=test.I");
  ASSERT_TRUE(startManager());
  EXPECT_EQ(system_.runTool({"list"}).out, "Found 0 services:\n");  // listing starts nothing
  ProcessResult activatable = system_.runProgram(CTL, {"list", "--activatable"});
  EXPECT_EQ(activatable.out,
            "org.act.A\t-\t-\t-\t(activatable)\norg.act.B\t-\t-\t-\t(activatable)\n");
  // Held until every lookup is in, so they all find the name unregistered.
  ASSERT_EQ(kill(system_.manager()->pid(), SIGSTOP), 0);
  std::vector<std::unique_ptr<ChildProcess>> lookups;
  for (int i = 0; i < 100; ++i) {
    lookups.push_back(startTool({"check", i % 2 ? "org.act.A" : "org.act.B"}));
    ASSERT_NE(lookups.back(), nullptr);
  }
  ASSERT_EQ(kill(system_.manager()->pid(), SIGCONT), 0);
  for (size_t i = 0; i < lookups.size(); ++i) {
    ProcessResult got = lookups[i]->finish(RUN_DEADLINE_MS);
    EXPECT_EQ(got.out, std::string("Service ") + (i % 2 ? "org.act.A" : "org.act.B") + ": found\n")
        << got.err;
  }
  std::string logs = system_.logs();
  EXPECT_EQ(countOf(logs, ": started pid "), 1u) << logs;
  EXPECT_EQ(system_.runTool({"list"}).out,
            "Found 2 services:\n0\torg.act.A: [test.I]\n1\torg.act.B: [test.I]\n");
  // It runs in /, not in the manager's working directory, which it would keep busy.
  auto workingDirectory = [](pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", error).string();
  };
  ASSERT_NE(workingDirectory(system_.manager()->pid()), "/");
  EXPECT_EQ(workingDirectory(ownerOf("org.act.A")), "/");
}

TEST_F(ActivationTest, AStartThatFailsAnswersItsLookupAtOnceWithTheReasonInTheLog) {
  addService("exits.service", "org.act.Exits", "/bin/sh -c \"exit 3\"");
  addService("noexec.service", "org.act.NoExec", system_.directory() + "/no-such-program");
  addService("silent.service", "org.act.Silent", "/bin/sleep 30");
  addService("killed.service", "org.act.Killed", "/bin/sh -c \"kill -9 $$\"");
  addService("refused.service", "org.act.Refused", "/bin/sleep 30", "User = 65534\n");
  addService("systemd.service", "org.act.Unit", "", "");
  writeFile(serviceDir_ + "/systemd.service",
            "[Service]\nNames = org.act.Unit\nSystemdUnit = no-such-unit-here.service\n");
  ASSERT_TRUE(startManager({"--activation-timeout", "0.5"}));
  std::unique_ptr<ChildProcess> monitor = startMonitor();
  ASSERT_NE(monitor, nullptr);
  struct Case {
    const char* name;
    const char* status;
    const char* reason;
  };
  const Case cases[] = {
      {"org.act.Exits", "DEAD_OBJECT",
       "/bin/sh exited with status 3 before registering org.act.Exits"},
      {"org.act.NoExec", "DEAD_OBJECT", "no-such-program: No such file or directory"},
      {"org.act.Killed", "DEAD_OBJECT", "/bin/sh was killed by signal 9 (SIGKILL)"},
      {"org.act.Silent", "TIMED_OUT", "registered no org.act.Silent within 500 ms"},
      {"org.act.Refused", "DEAD_OBJECT",
       geteuid() == 0
           ? "not started: the policy does not let its user register the name (built-in rule)"
           : "cannot start it as user 65534"},
      // No systemd here: systemctl is missing or refuses, either way at once.
      {"org.act.Unit", "DEAD_OBJECT", "systemctl"},
  };
  for (const Case& c : cases) {
    ProcessResult got = system_.runTool({"check", c.name});
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_NE(got.err.find(std::string("failed: ") + c.status), std::string::npos)
        << c.name << ": " << got.err;
    std::string logs = system_.logs();
    EXPECT_NE(logs.find("activation of " + std::string(c.name) + " failed"), std::string::npos)
        << c.name;
    EXPECT_NE(logs.find(c.reason), std::string::npos) << c.name << ": " << logs;
  }
  ProcessResult events = monitor->stop(SIGINT, RUN_DEADLINE_MS);
  EXPECT_NE(events.out.find("activation started for org.act.Exits"), std::string::npos)
      << events.out;
  EXPECT_NE(events.out.find("activation failed for org.act.Silent: TIMED_OUT"), std::string::npos);
}

// Microseconds since the epoch, in the monitor's local time, at which the event of `line` came;
// -1 for a line that starts with no time.
int64_t eventTimeUs(const std::string& line) {
  struct tm when = {};
  const char* rest = strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &when);
  if (rest == nullptr || *rest != '.') return -1;
  return int64_t(timegm(&when)) * 1000000 + std::atol(rest + 1);
}

// A tight burst of lookups of a service whose every start fails at once starts it at most once
// a second, each lookup answered at once by a start's failure or by the failure within a second
// of one; the lookup that comes a second after the last failure starts it again. The monitor's
// times of the starts show it, whatever the pace of the burst.
TEST_F(ActivationTest, AServiceWhoseStartsFailIsStartedAtMostOnceASecond) {
  // Over two seconds of lookups, so the burst sees starts refused and, as a rule, starts again.
  constexpr auto BURST = std::chrono::milliseconds(2200);
  // Past the second after a failure, wherever in the burst it came.
  constexpr useconds_t PAST_A_SECOND_US = 1100 * 1000;
  // The start times are the wall clock's, the manager's second the monotonic clock's, counted in
  // whole milliseconds.
  constexpr int64_t CLOCKS_APART_US = 2000;
  const std::string name = "org.act.Fails";
  addService("fails.service", name, system_.directory() + "/no-such-program");
  ASSERT_TRUE(startManager());
  const std::string eventsPath = system_.directory() + "/events";
  std::unique_ptr<ChildProcess> monitor = startMonitor(eventsPath);
  ASSERT_NE(monitor, nullptr);

  size_t lookups = 0;
  auto lookUp = [&] {
    ProcessResult got = system_.runTool({"check", name});
    ++lookups;
    EXPECT_NE(got.err.find("failed: DEAD_OBJECT"), std::string::npos) << got.err;
  };
  for (auto end = std::chrono::steady_clock::now() + BURST;
       std::chrono::steady_clock::now() < end;) {
    lookUp();
  }
  usleep(PAST_A_SECOND_US);
  lookUp();
  // A round trip behind the last lookup's events.
  system_.runProgram(CTL, {"status"});
  ProcessResult stopped = monitor->stop(SIGINT, RUN_DEADLINE_MS);
  EXPECT_EQ(stopped.status, 0) << stopped.describe();
  ProcessResult events;
  events.out = readFile(eventsPath);

  std::vector<int64_t> starts;
  size_t failures = 0;
  size_t refused = 0;
  std::string lastFailure;
  std::string startLines;  // what a failure shows, in place of thousands of lines
  std::istringstream lines(events.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" activation started for " + name + ":") != std::string::npos) {
      starts.push_back(eventTimeUs(line));
      EXPECT_GE(starts.back(), 0) << line;
      startLines += line + "\n";
    } else if (line.find(" activation failed for " + name + ":") != std::string::npos) {
      ++failures;
      refused += line.find("not started again within a second") != std::string::npos;
      lastFailure = line;
    }
  }
  EXPECT_EQ(failures, lookups) << startLines;
  EXPECT_EQ(failures, starts.size() + refused) << startLines;
  EXPECT_GT(refused, 0u) << "every lookup of the burst started the service";
  int64_t closest = INT64_MAX;
  for (size_t i = 1; i < starts.size(); ++i) closest = std::min(closest, starts[i] - starts[i - 1]);
  EXPECT_GE(closest, 1000000 - CLOCKS_APART_US) << startLines;
  // The burst's first lookup starts it, and the one after the pause starts it again.
  EXPECT_GE(starts.size(), 2u) << startLines;
  EXPECT_EQ(lastFailure.find("not started again"), std::string::npos) << lastFailure;
}

TEST_F(ActivationTest, AServiceThatExitsWhenIdleIsStartedAgainAndALookupRacingItsExitIsAnswered) {
  bool root = geteuid() == 0;
  // Run as a user of its own where the suite can make one, as a system service is.
  addService("idle.service", "org.act.Idle",
             std::string(fixtureBinary()) + " --idle-exit 1 --service org.act.Idle=test.I",
             root ? "User = 65534\n" : "");
  if (root) writeFile(policyDir_ + "/idle.conf", "[org.act.Idle]\nregister = user:65534\n");
  ASSERT_TRUE(startManager());
  ProcessResult first = system_.runTool({"call", "org.act.Idle", "1", "i32", "7"});
  if (first.err.find("Permission denied") != std::string::npos) {
    GTEST_SKIP() << "the build is closed to other users";
  }
  ASSERT_EQ(first.status, 0) << first.err << system_.logs();
  pid_t firstPid = ownerOf("org.act.Idle");
  ASSERT_GT(firstPid, 0);
  if (root) {
    EXPECT_NE(system_.runProgram(CTL, {"list"}).out.find("\t65534\t"), std::string::npos);
  }

  // Idle, it gives its name up and ends; the next lookup starts it again.
  ASSERT_TRUE(system_.waitForNameGone("org.act.Idle"));
  ProcessResult second = system_.runTool({"call", "org.act.Idle", "1", "i32", "7"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  pid_t secondPid = ownerOf("org.act.Idle");
  EXPECT_NE(secondPid, firstPid);

  // The race: the manager is held while the service decides it is idle and gives its name up,
  // and a lookup comes in the meantime. Whichever the manager reads first, the lookup is
  // answered, by this instance or the next, never with an error.
  int pidfd = int(syscall(SYS_pidfd_open, secondPid, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(kill(system_.manager()->pid(), SIGSTOP), 0);
  // Past its idle second: the service has shut its side of the manager connection by now.
  pollfd ended = {pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended, 1, 1500), 0);  // it still waits for the manager's close
  std::unique_ptr<ChildProcess> racing = startTool({"call", "org.act.Idle", "1", "i32", "7"});
  ASSERT_NE(racing, nullptr);
  ASSERT_EQ(kill(system_.manager()->pid(), SIGCONT), 0);
  ProcessResult raced = racing->finish(RUN_DEADLINE_MS);
  EXPECT_EQ(raced.status, 0) << raced.err << system_.logs();
  EXPECT_EQ(raced.out, first.out);
  close(pidfd);
}

// The demo's activation and policy files as the tree ships them, the program's path the only
// change: the first call starts the demo as nobody.
TEST_F(ActivationTest, TheDemosActivationFileStartsTheDemoAsItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a service as another user";
  std::string service =
      readFile(std::string(IPCPOKE_SOURCE_DIR) + "/examples/demo/ipcpoke-demo.service");
  const std::string installed = "/usr/bin/ipcpoke-demo";
  size_t at = service.find(installed);
  ASSERT_NE(at, std::string::npos);
  service.replace(at, installed.size(), demoBinary());
  writeFile(serviceDir_ + "/ipcpoke-demo.service", service);
  writeFile(policyDir_ + "/ipcpoke-demo.conf",
            readFile(std::string(IPCPOKE_SOURCE_DIR) + "/examples/demo/ipcpoke-demo.conf"));
  ASSERT_TRUE(startManager());
  ProcessResult called = system_.runTool({"call", "adder", "1", "i32", "2", "i32", "3"});
  if (called.err.find("Permission denied") != std::string::npos) {
    GTEST_SKIP() << "the build is closed to other users";
  }
  EXPECT_EQ(called.status, 0) << called.err << system_.logs();
  ProcessResult listed = system_.runProgram(CTL, {"list"});
  EXPECT_NE(listed.out.find("adder\tdemo.IAdder\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\t65534\tipcpoke-demo"), std::string::npos) << listed.out;
}

// The way a user of the machine took: an activation file written, as nobody, into a service
// directory any user may write, asking to be started as root. A reload refuses the directory, and
// then the file, keeping what it had; a manager started on them refuses to start.
TEST_F(ActivationTest, AnActivationFileAnotherUserCouldHaveWrittenIsRefusedAndNeverStarted) {
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to write as another user";
  }
  addService("good.service", "org.act.Good",
             std::string(fixtureBinary()) + " --service org.act.Good=test.I");
  ASSERT_TRUE(startManager());
  ASSERT_EQ(chmod(serviceDir_.c_str(), 0777), 0);
  const std::string evil = serviceDir_ + "/evil.service";
  ProcessResult wrote = system_.runProgram(
      SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                "printf '%s' \"$1\" > \"$2\"", "sh",
                "[Service]\nNames = org.act.Evil\nExec = " + std::string(fixtureBinary()) +
                    " --service org.act.Evil=test.I\nUser = root\n",
                evil});
  ASSERT_EQ(wrote.status, 0) << wrote.describe();

  ProcessResult reload = system_.runProgram(CTL, {"reload"});
  EXPECT_EQ(reload.status, 10);
  EXPECT_EQ(reload.out, serviceDir_ + ": writable by other users; refusing to read it\n");
  EXPECT_NE(system_.runTool({"check", "org.act.Evil"}).out.find("not found"), std::string::npos);
  // The previous files are still in force: the good service is still started on demand.
  EXPECT_EQ(system_.runTool({"check", "org.act.Good"}).out, "Service org.act.Good: found\n");

  // The directory mended, the file is still nobody's.
  ASSERT_EQ(chmod(serviceDir_.c_str(), 0755), 0);
  reload = system_.runProgram(CTL, {"reload"});
  EXPECT_EQ(reload.status, 10);
  EXPECT_EQ(reload.out,
            evil + ": owned by uid 65534, not by this user or root; refusing to read it\n");
  EXPECT_NE(system_.runTool({"check", "org.act.Evil"}).out.find("not found"), std::string::npos);
  EXPECT_EQ(system_.runProgram(CTL, {"list"}).out.find("org.act.Evil"), std::string::npos);

  // The same for a policy file, and a manager started on them does not start.
  ASSERT_EQ(unlink(evil.c_str()), 0);
  const std::string policy = policyDir_ + "/nobody.conf";
  writeFile(policy, "[org.act.Good]\nlookup = everyone\n");
  ASSERT_EQ(chmod(policy.c_str(), 0666), 0);
  ProcessResult second = system_.runProgram(
      managerBinary(), {"--socket", system_.directory() + "/second.sock", "--service-dir",
                        serviceDir_, "--policy-dir", policyDir_});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "ipcpoke-manager: " + policy +
                            ": writable by other users; refusing to read it\n"
                            "ipcpoke-manager: not started: the policy and activation files have "
                            "errors\n");
}

}  // namespace
}  // namespace ipcpoke::harness
