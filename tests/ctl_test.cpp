// ipcpokectl against a real manager, the demo and fixture services on a private socket: each
// command's output, each way the manager can be out of reach, waiting for names and watching the
// manager's events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/private_system.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/string8.h"
#include "support/manager_peer.h"
#include "transport/monotonic_clock.h"
#include "wire/socket_io.h"

namespace ipcpoke::harness {
namespace {

const char* const CTL = IPCPOKE_CTL_BINARY;
const char* const SETPRIV = "/usr/bin/setpriv";
const char* const JQ = "/usr/bin/jq";

ProcessResult runCtl(const PrivateSystem& system, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
  return system.runProgram(CTL, args, env);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A Unix socket bound at `path`; listening when asked, never accepting.
UniqueFd boundSocket(const std::string& path, bool listening) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return {};
  if (listening && listen(fd.get(), 16) != 0) return {};
  return fd;
}

// Runs jq FILTER over `json` and answers its compact output.
ProcessResult jq(const PrivateSystem& system, const std::string& json, const std::string& filter) {
  std::string path = system.directory() + "/out.json";
  std::ofstream(path) << json;
  return system.runProgram(JQ, {"-c", filter, path});
}

bool canRunAsNobody(const PrivateSystem& system) {
  return geteuid() == 0 && access(SETPRIV, X_OK) == 0 &&
         system.runProgram(SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", CTL,
                                     "--version"})
                 .status == 0;
}

TEST(CtlTest, StatusOfARunningManager) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "2"}, {"echo", "adder", "echo-1"}));
  ProcessResult result = runCtl(system, {"status"});
  ASSERT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 11u) << result.out;
  EXPECT_EQ(lines[0], "Socket:       " + system.socketPath());
  EXPECT_EQ(lines[1], "Manager:      answering");
  EXPECT_EQ(lines[2], "PID:          " + std::to_string(system.manager()->pid()));
  EXPECT_EQ(lines[3], "UID:          " + std::to_string(geteuid()));
  EXPECT_EQ(lines[4].rfind("Uptime:       ", 0), 0u) << lines[4];
  // The demo's connection and this one.
  EXPECT_EQ(lines[5], "Connections:  2");
  EXPECT_EQ(lines[6], "Names:        6");
  EXPECT_EQ(lines[7], "Monitors:     0");
  EXPECT_EQ(lines[8], "Limits:       16384 connections, 4096 per uid");
  EXPECT_EQ(lines[9], "              65536 names per connection");
  EXPECT_EQ(lines[10],
            "              1048576 queued bytes and 1024 queued descriptors per connection");
}

// Each way of not reaching the manager has its own reason, on one line, with status 20.
TEST(CtlTest, StatusNamesWhyTheManagerCannotBeReached) {
  PrivateSystem system;
  const std::string dir = system.directory();
  std::ofstream(dir + "/file.sock") << "not a socket";
  UniqueFd refusing = boundSocket(dir + "/refusing.sock", false);
  UniqueFd silent = boundSocket(dir + "/silent.sock", true);
  ASSERT_TRUE(refusing.valid() && silent.valid());
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {dir + "/missing.sock", "no such file or directory"},
      {dir + "/missing-dir/m.sock", "no such file or directory"},
      {dir + "/file.sock", "not a socket"},
      {dir + "/refusing.sock", "connection refused (no manager listens on it)"},
      {dir + "/silent.sock", "no answer within 300 ms"},
      {dir + "/" + std::string(120, 'x'), "not a usable socket path (empty or too long)"},
  };
  for (const Case& c : cases) {
    ProcessResult result =
        runCtl(system, {"status", "--socket", c.path}, {"IPCPOKE_TIMEOUT_MS=300"});
    EXPECT_EQ(result.status, 20) << c.path;
    EXPECT_EQ(result.out, "") << c.path;
    EXPECT_EQ(result.err, "ipcpokectl: cannot reach the manager at " + c.path + ": " + c.reason +
                              "\n");
  }
  // The same socket found through the environment, as every program of the platform finds it.
  ProcessResult viaEnv = runCtl(system, {"names"});
  EXPECT_EQ(viaEnv.err, "ipcpokectl: cannot reach the manager at " + system.socketPath() +
                            ": no such file or directory\n");
  EXPECT_EQ(viaEnv.status, 20);

  if (!canRunAsNobody(system)) GTEST_SKIP() << "needs root and setpriv for the permission case";
  ASSERT_TRUE(system.startManager());
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  ProcessResult denied = system.runProgram(
      SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", CTL, "status"});
  EXPECT_EQ(denied.err, "ipcpokectl: cannot reach the manager at " + system.socketPath() +
                            ": permission denied\n");
  EXPECT_EQ(denied.status, 20);
}

TEST(CtlTest, NamesAndListOfTheDemo) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "2"}, {"echo", "adder", "echo-1"}));
  std::string pid = std::to_string(system.service(0)->pid());
  std::string uid = std::to_string(geteuid());

  ProcessResult names = runCtl(system, {"names"});
  EXPECT_EQ(names.out, "adder\ncalc\necho\necho-0\necho-1\nwhoami\n");
  EXPECT_EQ(names.status, 0);

  ProcessResult list = runCtl(system, {"list"});
  auto row = [&](const std::string& name, const std::string& interface) {
    return name + "\t" + interface + "\t" + pid + "\t" + uid + "\tipcpoke-demo\n";
  };
  EXPECT_EQ(list.out, row("adder", "demo.IAdder") + row("calc", "demo.ICalc") +
                          row("echo", "demo.IEcho") +
                          row("echo-0", "demo.IEcho") + row("echo-1", "demo.IEcho") +
                          row("whoami", "demo.IWhoAmI"));
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.status, 0);

  ProcessResult json = runCtl(system, {"list", "--json"});
  ASSERT_EQ(json.status, 0);
  ProcessResult parsed = jq(system, json.out, "[.[] | [.name, .interface, .pid, .uid, .command]]");
  ASSERT_EQ(parsed.status, 0) << json.out;
  EXPECT_EQ(parsed.out, "[[\"adder\",\"demo.IAdder\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"],[\"calc\",\"demo.ICalc\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"],[\"echo\",\"demo.IEcho\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"],[\"echo-0\",\"demo.IEcho\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"],[\"echo-1\",\"demo.IEcho\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"],[\"whoami\",\"demo.IWhoAmI\"," + pid + "," + uid +
                            ",\"ipcpoke-demo\"]]\n");
}

// ipcpokectl started on `args` in the background.
std::unique_ptr<ChildProcess> startCtl(const PrivateSystem& system,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env = {}) {
  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = args;
  request.env = system.environment();
  request.env.insert(request.env.end(), env.begin(), env.end());
  std::unique_ptr<ChildProcess> child = ChildProcess::start(request, &error);
  EXPECT_TRUE(child) << error;
  return child;
}

// Long enough that only a listing that waits where it should not ever reaches it.
const std::string LONG_TIMEOUT = "IPCPOKE_TIMEOUT_MS=600000";

// A session watching the manager's events, from before anything the test does next.
std::unique_ptr<ManagerSession> watchManager(const PrivateSystem& system) {
  auto monitor = std::make_unique<ManagerSession>();
  if (monitor->connect(system.socketPath().c_str(), RUN_DEADLINE_MS) != ManagerReach::REACHED ||
      monitor->startMonitor(RUN_DEADLINE_MS) != OK) {
    return nullptr;
  }
  return monitor;
}

// Reads events until `matches` has held for one, within a bound only a fault reaches.
bool awaitEvent(ManagerSession* monitor,
                const std::function<bool(const ManagerEventRecord&)>& matches) {
  for (int64_t deadline = monotonicMs() + RUN_DEADLINE_MS; monotonicMs() < deadline;) {
    ManagerEventRecord event;
    status_t status = monitor->nextEvent(&event, int(deadline - monotonicMs()));
    if (status != OK) return false;
    if (matches(event)) return true;
  }
  return false;
}

std::string utf8(const String16& text) { return std::string(String8::fromUtf16(text).view()); }

// Services that never answer are asked alongside the rest: every one of them is looked up while
// none has answered, so the whole listing takes about one time-out however many of them there
// are, and each shows no interface.
TEST(CtlTest, ListDoesNotWaitForEachSilentServiceInTurn) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  // A silent service holds up its whole process, so each is a process of its own.
  const std::vector<std::string> silent = {"hang-a", "hang-b", "hang-c"};
  for (const std::string& name : silent) {
    ASSERT_TRUE(system.startFixture({name + "=t.I:query-never-replies"}));
  }
  ASSERT_TRUE(system.startFixture({"odd\\uD800=t.I\"q\"", "fine=t.IFine"}));
  std::string pid = std::to_string(system.service(0)->pid());
  ProcessResult text = runCtl(system, {"list"}, {"IPCPOKE_TIMEOUT_MS=1000"});
  EXPECT_EQ(linesOf(text.out).at(1),
            "hang-a\t-\t" + pid + "\t" + std::to_string(geteuid()) + "\tipcpoke-fixture");

  // Under a time-out no test waits for, the silent services are seen looked up together, and
  // only then do they go; a listing that waited for each in turn would still be at the first.
  std::unique_ptr<ManagerSession> monitor = watchManager(system);
  ASSERT_TRUE(monitor);
  std::unique_ptr<ChildProcess> list = startCtl(system, {"list", "--json"}, {LONG_TIMEOUT});
  ASSERT_TRUE(list);
  std::set<std::string> asked;
  bool allAsked = awaitEvent(monitor.get(), [&](const ManagerEventRecord& event) {
    if (event.type == ManagerEventType::LOOKUP && event.pid == list->pid()) {
      asked.insert(utf8(event.name));
    }
    return std::all_of(silent.begin(), silent.end(),
                       [&](const std::string& name) { return asked.count(name) != 0; });
  });
  for (size_t i = 0; i < silent.size(); ++i) system.service(i)->stop(SIGKILL, RUN_DEADLINE_MS);
  ASSERT_TRUE(allAsked) << "looked up before the silent ones went: " << asked.size();
  ProcessResult json = list->finish(RUN_DEADLINE_MS);
  ASSERT_EQ(json.status, 0) << json.describe();
  ProcessResult parsed = jq(system, json.out, "[.[] | [.name, .interface]]");
  ASSERT_EQ(parsed.status, 0) << json.out;
  // The lone surrogate comes out as U+FFFD, so the text stays valid UTF-8.
  EXPECT_EQ(parsed.out,
            "[[\"fine\",\"t.IFine\"],[\"hang-a\",null],[\"hang-b\",null],[\"hang-c\",null],"
            "[\"odd\xef\xbf\xbd\",\"t.I\\\"q\\\"\"]]\n");
}

// A listing of thousands of names keeps within the manager's bounds: for an ordinary uid the
// manager counts the descriptors it sent until it sees them all read, and it refuses lookups of a
// host whose CONNECT frames pile up. Either used to show hundreds of names as "-".
TEST(CtlTest, ListOfThousandsOfNamesGetsNoRefusedLookup) {
  PrivateSystem system;
  bool asNobody = canRunAsNobody(system);
  if (asNobody) {
    ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  }
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "3000"}, {"echo", "adder", "echo-2999"}));
  ProcessResult names = runCtl(system, {"names"});
  ASSERT_EQ(names.status, 0) << names.describe();
  std::vector<std::string> expected = linesOf(names.out);
  ASSERT_EQ(expected.size(), 3004u);

  std::vector<std::vector<std::string>> runs = {{CTL, "list"}};
  if (asNobody) {
    runs.push_back({SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", CTL, "list"});
  }
  for (const std::vector<std::string>& run : runs) {
    ProcessResult list =
        system.runProgram(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    ASSERT_EQ(list.status, 0) << run[0] << ": " << list.describe();
    std::vector<std::string> rows = linesOf(list.out);
    ASSERT_EQ(rows.size(), expected.size()) << run[0];
    for (size_t i = 0; i < rows.size(); ++i) {
      std::string name = rows[i].substr(0, rows[i].find('\t'));
      std::string interface = rows[i].substr(name.size() + 1);
      interface = interface.substr(0, interface.find('\t'));
      ASSERT_EQ(name, expected[i]) << run[0] << " row " << i;
      ASSERT_NE(interface, "-") << run[0] << " row " << i << ": " << rows[i];
    }
  }
}

// A hosting process that stops for a moment while it is listed (a loaded machine, a debugger)
// makes the manager refuse lookups of its names once their CONNECT frames pile up; those lookups
// are asked again, so the listing waits for the host instead of showing its names as "-". Here
// the test's own lookups fill the stopped host's queue first, and the host goes on only once the
// manager has refused the listing a lookup.
TEST(CtlTest, ListOfAHostThatStallsForAMomentLosesNoName) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "500"}, {"echo", "adder", "echo-499"}));
  pid_t demo = system.service(0)->pid();
  ASSERT_EQ(kill(demo, SIGSTOP), 0);
  support::ManagerPeer filler(system.socketPath());
  ASSERT_TRUE(filler.connected());
  status_t looked = OK;
  for (int i = 0; i < 100000 && looked == OK; ++i) looked = filler.lookup(u"echo");
  EXPECT_EQ(looked, LIMIT_REACHED) << "the stopped host's queue never filled";
  std::unique_ptr<ManagerSession> monitor = watchManager(system);
  ASSERT_TRUE(monitor);
  std::unique_ptr<ChildProcess> list = startCtl(system, {"list"}, {LONG_TIMEOUT});
  ASSERT_TRUE(list);
  bool refused = awaitEvent(monitor.get(), [&](const ManagerEventRecord& event) {
    return event.type == ManagerEventType::LOOKUP_REFUSED && event.pid == list->pid() &&
           event.status == LIMIT_REACHED;
  });
  ASSERT_EQ(kill(demo, SIGCONT), 0);
  EXPECT_TRUE(refused) << "the listing was never refused a lookup";
  ProcessResult listed = list->finish(RUN_DEADLINE_MS);
  ASSERT_EQ(listed.status, 0) << listed.describe();
  std::vector<std::string> rows = linesOf(listed.out);
  ASSERT_EQ(rows.size(), 504u);
  for (const std::string& row : rows) {
    ASSERT_EQ(row.find("\t-\t"), std::string::npos) << row;
  }
}

// A process whose services never answer, holding more names than the listing keeps queries out
// for, holds back neither the other services' answers nor the listing past its one time-out.
TEST(CtlTest, ListIsNotHeldBackByAHostOfManySilentServices) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  std::vector<std::string> silent;
  for (int i = 0; i < 400; ++i) {
    silent.push_back("a-hang-" + std::to_string(i) + "=t.I:query-never-replies");
  }
  ASSERT_TRUE(system.startFixture(silent));
  ASSERT_TRUE(system.startDemo({"--extra", "400"}, {"echo", "adder", "echo-399"}));
  ProcessResult list = runCtl(system, {"list"}, {"IPCPOKE_TIMEOUT_MS=2000"});
  ASSERT_EQ(list.status, 0) << list.describe();
  std::vector<std::string> rows = linesOf(list.out);
  ASSERT_EQ(rows.size(), 804u);
  for (const std::string& row : rows) {
    bool hangs = row.rfind("a-hang-", 0) == 0;
    EXPECT_EQ(row.find("\t-\t") != std::string::npos, hangs) << row;
  }
}

TEST(CtlTest, WaitReturnsOnceEveryNameIsRegistered) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = {"wait", "echo", "adder"};
  request.env = system.environment();
  std::unique_ptr<ChildProcess> waiter = ChildProcess::start(request, &error);
  ASSERT_TRUE(waiter) << error;
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder"}));
  ProcessResult result = waiter->finish(RUN_DEADLINE_MS);
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out + result.err, "");

  ProcessResult timedOut = runCtl(system, {"wait", "echo", "nosuch", "--timeout", "0.2"});
  EXPECT_EQ(timedOut.err, "ipcpokectl: timed out after 0.2 s; not registered: nosuch\n");
  EXPECT_EQ(timedOut.status, 10);
  ProcessResult bad = runCtl(system, {"wait", "--timeout=1", "--", "echo", ""});
  EXPECT_EQ(bad.err, "ipcpokectl: not a name a service can register: ''\n");
  EXPECT_EQ(bad.status, 10);
}

// A wait of no time looks before it gives up: registered names succeed at once.
TEST(CtlTest, WaitWithNoTimeLooksFirst) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder"}));
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"wait", "echo", "--timeout", "0"}, "", 0},
      {{"wait", "echo", "adder", "--timeout=0"}, "", 0},
      {{"wait", "echo", "nosuch", "--timeout", "0"},
       "ipcpokectl: timed out after 0 s; not registered: nosuch\n", 10},
  };
  for (const Case& c : cases) {
    ProcessResult result = runCtl(system, c.args);
    EXPECT_EQ(result.err, c.err) << c.args[1];
    EXPECT_EQ(result.status, c.status) << c.args[1];
  }
}

TEST(CtlTest, WaitGoneReturnsOnceNoNameIsRegistered) {
  PrivateSystem system;
  ProcessResult noManager = runCtl(system, {"wait", "--gone", "echo", "--timeout", "1"});
  EXPECT_EQ(noManager.status, 0) << noManager.describe();
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo", "adder"}));
  ProcessResult absent = runCtl(system, {"wait", "--gone", "nosuch", "--timeout", "1"});
  EXPECT_EQ(absent.out + absent.err, "");
  EXPECT_EQ(absent.status, 0);
  ProcessResult timedOut =
      runCtl(system, {"wait", "--gone", "echo", "nosuch", "adder", "--timeout", "0.2"});
  EXPECT_EQ(timedOut.err, "ipcpokectl: timed out after 0.2 s; still registered: echo adder\n");
  EXPECT_EQ(timedOut.status, 10);

  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = {"wait", "--gone", "echo", "adder"};
  request.env = system.environment();
  std::unique_ptr<ChildProcess> waiter = ChildProcess::start(request, &error);
  ASSERT_TRUE(waiter) << error;
  system.service(0)->stop(SIGKILL, RUN_DEADLINE_MS);
  ProcessResult result = waiter->finish(RUN_DEADLINE_MS);
  EXPECT_EQ(result.status, 0) << result.describe();
  EXPECT_EQ(result.out + result.err, "");
}

// Started before any manager, wait waits for the manager too, then for the names.
TEST(CtlTest, WaitOutlivesAMissingManager) {
  PrivateSystem system;
  ProcessResult none = runCtl(system, {"wait", "echo", "--timeout", "0.2"});
  EXPECT_EQ(none.err, "ipcpokectl: timed out after 0.2 s; no manager answers at " +
                          system.socketPath() + "\n");
  EXPECT_EQ(none.status, 10);

  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = {"wait", "echo"};
  request.env = system.environment();
  std::unique_ptr<ChildProcess> waiter = ChildProcess::start(request, &error);
  ASSERT_TRUE(waiter) << error;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({}, {"echo"}));
  ProcessResult result = waiter->finish(RUN_DEADLINE_MS);
  EXPECT_EQ(result.status, 0) << result.describe();
}

std::unique_ptr<ChildProcess> startMonitor(PrivateSystem& system,
                                           const std::vector<std::string>& args) {
  std::string error;
  SpawnRequest request;
  request.path = CTL;
  request.args = args;
  request.env = system.environment();
  std::unique_ptr<ChildProcess> monitor = ChildProcess::start(request, &error);
  if (!monitor || !system.waitForMonitors(1, monitor.get())) return nullptr;
  return monitor;
}

TEST(CtlTest, MonitorShowsRegistrationLookupAndRefusalInOrder) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  std::unique_ptr<ChildProcess> monitor = startMonitor(system, {"monitor", "--json"});
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(system.startFixture({"watched=t.IWatched"}));
  EXPECT_EQ(system.runTool({"check", "watched"}).out, "Service watched: found\n");
  ProcessResult taken = system.runProgram(fixtureBinary(), {"--service", "watched=t.IOther"});
  EXPECT_NE(taken.status, 0);
  ProcessResult stopped = monitor->stop(SIGTERM, RUN_DEADLINE_MS);
  EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.describe();

  ProcessResult parsed = jq(system, stopped.out,
                            "select(.name == \"watched\") | [.event, .found, .status, .reason]");
  ASSERT_EQ(parsed.status, 0) << stopped.out;
  // Lookups that found nothing may come first and more may follow the registration; after them
  // come the lookup of `ipcpoke check` and the refusal of the second fixture, whose connection
  // closes holding no name.
  std::vector<std::string> events = linesOf(parsed.out);
  auto registered = std::find(events.begin(), events.end(), "[\"registered\",null,null,null]");
  ASSERT_NE(registered, events.end()) << parsed.out;
  for (auto it = events.begin(); it != registered; ++it) {
    EXPECT_EQ(*it, "[\"lookup\",false,null,null]");
  }
  ASSERT_GE(events.end() - registered, 3) << parsed.out;
  for (auto it = registered + 1; it != events.end() - 1; ++it) {
    EXPECT_EQ(*it, "[\"lookup\",true,null,null]");
  }
  EXPECT_EQ(events.back(), "[\"registration-refused\",null,\"ALREADY_EXISTS\",null]");
  ProcessResult times =
      jq(system, stopped.out, ".time | test(\"^[0-9-]+T[0-9:]+\\\\.[0-9]{6}[+-][0-9]{4}$\")");
  EXPECT_EQ(times.out.find("false"), std::string::npos) << stopped.out;
  EXPECT_EQ(linesOf(times.out).size(), linesOf(stopped.out).size());

  // The text form of a name that goes, and a monitor stopped with SIGINT.
  monitor = startMonitor(system, {"monitor"});
  ASSERT_TRUE(monitor);
  system.service(0)->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(system.waitForNameGone("watched"));
  stopped = monitor->stop(SIGINT, RUN_DEADLINE_MS);
  EXPECT_TRUE(stopped.exited && stopped.status == 0) << stopped.describe();
  std::vector<std::string> lines = linesOf(stopped.out);
  ASSERT_FALSE(lines.empty());
  std::string pid = std::to_string(system.service(0)->pid());
  EXPECT_NE(lines[0].find(" gone watched of uid " + std::to_string(geteuid()) + " pid " + pid +
                          ": its connection closed"),
            std::string::npos)
      << lines[0];
}

TEST(CtlTest, MonitorIsForRootAndTheManagersUidOnly) {
  PrivateSystem system;
  if (!canRunAsNobody(system)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ProcessResult refused = system.runProgram(
      SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", CTL, "monitor"});
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "ipcpokectl: only root and the manager's own uid (0) may monitor it\n");
  EXPECT_EQ(refused.status, 10);
}

// A manager private to another uid takes the connection and closes it unread. Either wait tries
// it again at pauses that grow to a fifth of a second, which the manager's events count (a spin
// made tens of thousands of tries in two seconds; the wait for names to go spun so), and says at
// the end that it was refused.
TEST(CtlTest, WaitRefusedByAPrivateManagerDoesNotSpin) {
  PrivateSystem system;
  if (!canRunAsNobody(system)) GTEST_SKIP() << "needs root and setpriv to run as other users";
  const std::string managerUid = std::to_string(200000 + getpid() % 100000);
  if (system
          .runProgram(SETPRIV, {"--reuid=" + managerUid, "--regid=" + managerUid, "--clear-groups",
                                "/usr/bin/test", "-x", managerBinary()})
          .status != 0) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  ASSERT_EQ(chown(system.directory().c_str(), uid_t(std::stoul(managerUid)),
                  gid_t(std::stoul(managerUid))), 0);
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  // The readiness socket is made by this root process, and the manager's uid sends to it.
  mode_t savedMask = umask(0);
  ::testing::AssertionResult started = system.startService(
      SETPRIV,
      {"--reuid=" + managerUid, "--regid=" + managerUid, "--clear-groups", managerBinary(),
       "--socket", system.socketPath()},
      {});
  umask(savedMask);
  ASSERT_TRUE(started);
  std::unique_ptr<ChildProcess> monitor = startMonitor(system, {"monitor", "--json"});
  ASSERT_TRUE(monitor);

  const std::vector<std::string> waits[] = {{"wait"}, {"wait", "--gone"}};
  for (const std::vector<std::string>& wait : waits) {
    std::vector<std::string> words = {"--reuid=65534", "--regid=65534", "--clear-groups", CTL};
    words.insert(words.end(), wait.begin(), wait.end());
    words.insert(words.end(), {"x", "--timeout", "1"});
    ProcessResult refused = system.runProgram(SETPRIV, words);
    EXPECT_EQ(refused.err, "ipcpokectl: timed out after 1 s; cannot reach the manager at " +
                               system.socketPath() +
                               ": the manager refused the connection (closed it unanswered)\n")
        << wait.back();
    EXPECT_EQ(refused.status, 10) << wait.back();
  }
  ProcessResult status = system.runProgram(
      SETPRIV, {"--reuid=65534", "--regid=65534", "--clear-groups", CTL, "status"});
  EXPECT_EQ(status.err, "ipcpokectl: cannot reach the manager at " + system.socketPath() +
                            ": the manager refused the connection (closed it unanswered)\n");
  EXPECT_EQ(status.status, 20);

  // Refusals as fast as a spin makes them outrun the monitor, which the manager then drops.
  ProcessResult stopped = monitor->stop(SIGTERM, RUN_DEADLINE_MS);
  EXPECT_TRUE(stopped.exited && stopped.status == 0) << "the monitor: " << stopped.describe();
  ProcessResult tries = jq(system, stopped.out,
                           "select(.event == \"connection-refused\" and .uid == 65534) | .pid");
  ASSERT_EQ(tries.status, 0) << stopped.out;
  // The tries of each process, in the order they ran: the waits, then status.
  std::vector<size_t> counts;
  std::string last;
  for (const std::string& pid : linesOf(tries.out)) {
    if (counts.empty() || pid != last) counts.push_back(0);
    ++counts.back();
    last = pid;
  }
  counts.resize(std::size(waits) + 1);  // what a dropped monitor did not see counts 0
  for (size_t i = 0; i < std::size(waits); ++i) {
    // Pauses of 5, 10, 20 ... 200 ms fit 11 tries in a second, a load can only make them fewer;
    // then one more for the closing look.
    EXPECT_GE(counts[i], 3u) << waits[i].back();
    EXPECT_LE(counts[i], 15u) << waits[i].back() << " tried the refusing manager " << counts[i]
                              << " times in 1 s";
  }
  EXPECT_EQ(counts.back(), 1u) << "status";
}

// The names of one process are asked of it over one connection: one lookup for each of its
// hosts (a process may run several, each with a manager connection of its own) and none for the
// rest, while every name still shows what its own lookup and query would give, its caller included.
TEST(CtlTest, ListLooksUpOneNameOfEachHost) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", "300"}, {"echo", "adder", "echo-299"}));
  ASSERT_TRUE(system.startService(
      fixtureBinary(),
      {"--service", "h1-a=t.IA", "--service", "h1-fails=t.IF:query-fails", "--service",
       "h1-garbles=t.IG:query-garbles", "--service", "h1-null=t.IN:query-null", "--host",
       "--service", "h2-a=t.IB", "--service", "h2-blank=", "--service",
       "h2-caller=t.I:query-caller"},
      {"h1-a", "h2-caller"}));
  ASSERT_TRUE(system.startFixture({"solo=t.ISolo"}));
  std::unique_ptr<ChildProcess> monitor = startMonitor(system, {"monitor", "--json"});
  ASSERT_TRUE(monitor);
  ProcessResult json = runCtl(system, {"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.describe();
  ProcessResult stopped = monitor->stop(SIGTERM, RUN_DEADLINE_MS);
  ASSERT_TRUE(stopped.exited && stopped.status == 0) << stopped.describe();

  ProcessResult fixture =
      jq(system, json.out, "[.[] | select(.name | test(\"^(h|solo)\")) | [.name, .interface]]");
  ASSERT_EQ(fixture.status, 0) << json.out;
  std::string caller = "t.ICaller/" + std::to_string(geteuid()) + "/";
  EXPECT_EQ(fixture.out.substr(0, fixture.out.find(caller)),
            "[[\"h1-a\",\"t.IA\"],[\"h1-fails\",null],[\"h1-garbles\",null],"
            "[\"h1-null\",\"\"],[\"h2-a\",\"t.IB\"],[\"h2-blank\",\"\"],[\"h2-caller\",\"")
      << fixture.out;
  // The caller is ipcpokectl itself, a process other than any here.
  std::string rest = fixture.out.substr(fixture.out.find(caller) + caller.size());
  std::string pid = rest.substr(0, rest.find('"'));
  EXPECT_GT(std::atoi(pid.c_str()), 0) << fixture.out;
  EXPECT_NE(pid, std::to_string(getpid()));
  EXPECT_EQ(rest.substr(pid.size()), "\"],[\"solo\",\"t.ISolo\"]]\n");
  ProcessResult demo = jq(system, json.out,
                          "[.[] | select(.command == \"ipcpoke-demo\") | .interface] | unique");
  EXPECT_EQ(demo.out, "[\"demo.IAdder\",\"demo.ICalc\",\"demo.IEcho\",\"demo.IWhoAmI\"]\n");
  ProcessResult count = jq(system, json.out, "length");
  EXPECT_EQ(count.out, "312\n");

  ProcessResult lookups =
      jq(system, stopped.out, "select(.event == \"lookup\") | .name");
  std::vector<std::string> looked = linesOf(lookups.out);
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"\"adder\"", "\"h1-a\"", "\"h2-a\"",
                                              "\"solo\""}))
      << lookups.out;
}

TEST(CtlTest, CommandLine) {
  PrivateSystem system;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string TRY = "Try 'ipcpokectl --help'.\n";
  const Case cases[] = {
      {{}, "ipcpokectl: no command given\n"},
      {{"bogus"}, "ipcpokectl: unknown command 'bogus'\n"},
      {{"status", "--bogus"}, "ipcpokectl: unknown option '--bogus'\n"},
      {{"names", "extra"}, "ipcpokectl: unexpected argument 'extra'\n"},
      {{"status", "--json"},
       "ipcpokectl: option '--json' is for list, monitor, introspect and call\n"},
      {{"list", "--timeout", "1"}, "ipcpokectl: option '--timeout' is for wait\n"},
      {{"names", "--gone"}, "ipcpokectl: option '--gone' is for wait\n"},
      {{"wait"}, "ipcpokectl: wait needs a NAME\n"},
      {{"wait", "x", "--timeout"}, "ipcpokectl: option '--timeout' needs SECONDS\n"},
      {{"wait", "x", "--timeout", "-1"},
       "ipcpokectl: not a number of seconds for '--timeout': '-1'\n"},
      {{"wait", "x", "--timeout=soon"},
       "ipcpokectl: not a number of seconds for '--timeout': 'soon'\n"},
      {{"status", "--socket"}, "ipcpokectl: option '--socket' needs a PATH\n"},
      {{"introspect"}, "ipcpokectl: introspect needs a NAME\n"},
      {{"introspect", "a", "b"}, "ipcpokectl: unexpected argument 'b'\n"},
      {{"call"}, "ipcpokectl: call needs a NAME and a METHOD\n"},
      {{"call", "calc"}, "ipcpokectl: call needs a METHOD\n"},
      {{"call", "calc", "add", "-x"}, "ipcpokectl: unknown option '-x'\n"},
  };
  for (const Case& c : cases) {
    ProcessResult result = runCtl(system, c.args);
    EXPECT_EQ(result.err, c.err + TRY);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
  }
  ProcessResult help = runCtl(system, {"-h"});
  EXPECT_EQ(help.out.rfind("Usage: ipcpokectl COMMAND [OPTIONS]\n", 0), 0u);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(runCtl(system, {"--help"}).out, help.out);
  ProcessResult version = runCtl(system, {"--version"});
  EXPECT_EQ(version.out, std::string("ipcpokectl ") + IPCPOKE_VERSION + "\n");
}

}  // namespace
}  // namespace ipcpoke::harness
