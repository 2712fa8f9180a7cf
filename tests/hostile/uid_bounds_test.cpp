// Attacks by one uid on a manager and a demo limited to 1,024 descriptors: lookups left unread,
// lookups held open, and a careless root client whose unread descriptors make the kernel refuse
// to pass more. Root and another uid keep listing, checking, calling and registering, and the
// attacked processes come back to where they were once the attacker leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/sanitized_build.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "manager/limits.h"
#include "support/process_figures.h"
#include "support/process_state.h"
#include "wire/frame.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::PrivateSystem;
using harness::ProcessResult;

const char* const SETPRIV = "/usr/bin/setpriv";
const char* const PRLIMIT = "/usr/bin/prlimit";
const std::string LIMIT = "--nofile=1024:1024";
constexpr uid_t ATTACKER = 65534;
constexpr uid_t BYSTANDER = 65533;
// What an attacked process may hold beyond its baseline: the bound of one uid (384 descriptors
// at a 1,024 limit) and a little for the tests' own probes.
constexpr size_t DESCRIPTORS_PER_UID = 384;
constexpr size_t PROBE_MARGIN = 16;
// The demo's bound on what one uid may make it hold for unread replies and request buffers,
// with room to spare: its growth is far smaller.
constexpr size_t MEMORY_GROWTH_KB = 48 * 1024;
// What may stay of the demo once the attacker has left: the allocator's working set, not the
// attack's data.
constexpr size_t SETTLED_GROWTH_KB = 4 * 1024;
// What the manager may hold for one uid without reserved room beyond its queued replies, for each
// of its connections (docs/manager.md): a request buffer of 16 KiB and the connection's state.
constexpr size_t KB_PER_CONNECTION = 17;
constexpr size_t MANAGER_GROWTH_KB =
    MAX_QUEUED_BYTES_PER_UID / 1024 + DESCRIPTORS_PER_UID * KB_PER_CONNECTION;
// How close to where it was the manager's memory comes back once an attacker's peers are gone.
constexpr size_t RETURNED_WITHIN_KB = 1024;
// Echo services beyond the demo's three, so that one LIST answer is about 48 KB.
constexpr int EXTRA_NAMES = 2000;

std::vector<std::string> asUser(uid_t uid, const std::string& program,
                                const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Lists, checks and calls echo as root and as the bystander uid, and registers a new name as
// root, each with its exact output.
std::string demoListing() {
  std::vector<std::pair<std::string, std::string>> services = {
      {"adder", "demo.IAdder"}, {"calc", "demo.ICalc"}, {"echo", "demo.IEcho"},
      {"whoami", "demo.IWhoAmI"}};
  for (int i = 0; i < EXTRA_NAMES; ++i)
    services.push_back({"echo-" + std::to_string(i), "demo.IEcho"});
  std::sort(services.begin(), services.end());
  std::string text = "Found " + std::to_string(services.size()) + " services:\n";
  for (size_t i = 0; i < services.size(); ++i) {
    text += std::to_string(i) + "\t" + services[i].first + ": [" + services[i].second + "]\n";
  }
  return text;
}

void expectOthersServed(PrivateSystem& system, const std::string& what) {
  static const std::string listing = demoListing();
  const std::string called = harness::resultLine(harness::requestOf(u"demo.IEcho", {7}));
  const std::vector<std::vector<std::string>> commands = {
      {"list"}, {"check", "echo"}, {"call", "echo", "1", "i32", "7"}};
  const std::vector<std::string> outputs = {listing, "Service echo: found\n", called};
  for (size_t i = 0; i < commands.size(); ++i) {
    ProcessResult root = system.runTool(commands[i]);
    EXPECT_EQ(root.out, outputs[i]) << what << ", root: " << commands[i][0] << "\n" << root.err;
    ProcessResult other =
        system.runProgram(SETPRIV, asUser(BYSTANDER, harness::toolBinary(), commands[i]));
    EXPECT_EQ(other.out, outputs[i])
        << what << ", uid " << BYSTANDER << ": " << commands[i][0] << "\n"
        << other.err;
  }
  size_t index = system.serviceCount();
  EXPECT_TRUE(system.startFixture({"late=t.ILate"})) << what << ": root could not register";
  if (system.serviceCount() > index) system.service(index)->stop(SIGTERM, harness::RUN_DEADLINE_MS);
  EXPECT_TRUE(system.waitForNameGone("late")) << what;
}

// A forked process of `uid` that opens `connections` manager connections and sends `requests`
// copies of `request` on each, leaving the answers unread; or, when `read` is set, looks echo up
// `requests` times on each and keeps every service connection it gets. It writes one byte when it
// has sent everything, and holds everything until `release` closes.
pid_t startAttacker(uid_t uid, const std::string& socketPath, size_t connections,
                    const std::vector<uint8_t>& request, size_t requests, bool read,
                    const int ready[2], const int release[2]) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Only the test may hold the release pipe open, or its closing would never be seen here.
  close(release[1]);
  close(ready[0]);
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
  std::vector<UniqueFd> held;
  for (size_t c = 0; c < connections; ++c) {
    UniqueFd manager = connectToManager(socketPath);
    if (!manager.valid()) _exit(101);
    for (size_t i = 0; i < requests; ++i) {
      if (read) {
        UniqueFd end = lookUpRaw(manager.get(), u"echo");
        if (end.valid()) held.push_back(std::move(end));
      } else if (send(manager.get(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                 ssize_t(request.size())) {
        break;
      }
    }
    held.push_back(std::move(manager));
  }
  char byte = 1;
  if (write(ready[1], &byte, 1) != 1) _exit(102);
  while (::read(release[0], &byte, 1) > 0) {
  }
  _exit(0);
}

struct Attack {
  const char* what;
  size_t connections;
  std::vector<uint8_t> request;
  size_t requests;
  bool read;
};

class UidBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access(SETPRIV, X_OK) != 0 || access(PRLIMIT, X_OK) != 0) {
      GTEST_SKIP() << "needs root, setpriv and prlimit to attack as another uid";
    }
    ASSERT_EQ(chmod(system_.directory().c_str(), 0755), 0);
  }

  PrivateSystem system_;
};

TEST_F(UidBoundsTest, OneUidCannotExhaustTheManagerOrAService) {
  // Started like a service, the manager is waited for until its readiness notice says that its
  // socket takes connections.
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::managerBinary(), "--socket", system_.socketPath()}, {}));
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::demoBinary(), "--extra", std::to_string(EXTRA_NAMES)},
      {"echo", "adder", "whoami", "echo-" + std::to_string(EXTRA_NAMES - 1)}));
  if (system_.runProgram(SETPRIV, asUser(BYSTANDER, harness::toolBinary(), {"-h"})).status != 0) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  pid_t manager = system_.service(0)->pid();
  pid_t demo = system_.service(1)->pid();
  const std::string socketPath = system_.socketPath();
  QuietProbe managerProbe = [&] { return answeringManagerConnection(socketPath); };
  UniqueFd lookups = connectToManager(socketPath);
  QuietProbe demoProbe = [&] { return answeringServiceConnection(lookups.get(), u"echo"); };

  const std::vector<uint8_t> lookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"echo"));
  const std::vector<uint8_t> listFromStart = frameOf(FRAME_LIST, 0, {0xff, 0xff, 0xff, 0xff});
  const Attack attacks[] = {
      {"unread lookups", 8, lookup, 2000, false},
      {"lookups held open", 1, lookup, 1100, true},
      {"unread listings", 400, listFromStart, 16, false},
  };
  for (const Attack& attack : attacks) {
    ProcessFigures managerBefore = quietFiguresOf(manager, managerProbe);
    ProcessFigures demoBefore = quietFiguresOf(demo, demoProbe);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t attacker = startAttacker(ATTACKER, socketPath, attack.connections, attack.request,
                                   attack.requests, attack.read, ready, release);
    ASSERT_GT(attacker, 0);
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << attack.what << ": the attacker failed";
    close(ready[0]);
    // The attack is in place once both have taken in everything that was sent.
    EXPECT_TRUE(waitUntilIdle(manager)) << attack.what;
    EXPECT_TRUE(waitUntilIdle(demo)) << attack.what;

    ProcessFigures managerDuring = quietFiguresOf(manager, managerProbe);
    ProcessFigures demoDuring = quietFiguresOf(demo, demoProbe);
    std::cout << attack.what << ": manager " << describeChange(managerBefore, managerDuring)
              << "; demo " << describeChange(demoBefore, demoDuring) << std::endl;
    EXPECT_LE(managerDuring.descriptors,
              managerBefore.descriptors + DESCRIPTORS_PER_UID + PROBE_MARGIN)
        << attack.what;
    EXPECT_LE(demoDuring.descriptors, demoBefore.descriptors + DESCRIPTORS_PER_UID + PROBE_MARGIN)
        << attack.what;
    // Under AddressSanitizer the quarantine of freed memory alone outgrows the bound.
    if (!harness::SANITIZED_BUILD) {
      EXPECT_LE(managerDuring.vmHwmKb, managerBefore.vmRssKb + MANAGER_GROWTH_KB) << attack.what;
      EXPECT_LE(demoDuring.vmRssKb, demoBefore.vmRssKb + MEMORY_GROWTH_KB) << attack.what;
    }
    expectOthersServed(system_, attack.what);

    close(release[1]);
    int status = -1;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << attack.what;
    ProcessFigures managerAfter =
        settledFiguresOf(manager, managerBefore.descriptors, managerProbe);
    ProcessFigures demoAfter = settledFiguresOf(demo, demoBefore.descriptors, demoProbe);
    std::cout << attack.what << ", after: manager " << describeChange(managerBefore, managerAfter)
              << "; demo " << describeChange(demoBefore, demoAfter) << std::endl;
    EXPECT_EQ(managerAfter.descriptors, managerBefore.descriptors) << attack.what;
    EXPECT_EQ(demoAfter.descriptors, demoBefore.descriptors) << attack.what;
    if (!harness::SANITIZED_BUILD) {
      EXPECT_LE(managerAfter.vmRssKb, managerBefore.vmRssKb + RETURNED_WITHIN_KB) << attack.what;
      EXPECT_LE(demoAfter.vmRssKb, demoBefore.vmRssKb + SETTLED_GROWTH_KB) << attack.what;
    }
  }
}

// Below a budget of 768 descriptors the per-uid floor once lifted one uid past half the budget:
// connections that had each had a LIST answered and then sat idle took every descriptor, and root
// could neither list, check nor register for as long as they were held. At the least budget the
// manager accepts, and at another below 768, two uids that take all the room they may leave root
// served.
TEST_F(UidBoundsTest, IdleConnectionsOfOtherUidsLeaveRootItsRoomAtSmallBudgets) {
  const std::vector<uint8_t> listFromStart = frameOf(FRAME_LIST, 0, {0xff, 0xff, 0xff, 0xff});
  for (size_t budget : {MIN_DESCRIPTOR_BUDGET, size_t(256)}) {
    SCOPED_TRACE(budget);
    PrivateSystem system;
    ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
    const std::string limit = "--nofile=" + std::to_string(budget) + ":" + std::to_string(budget);
    ASSERT_TRUE(system.startService(
        PRLIMIT, {limit, harness::managerBinary(), "--socket", system.socketPath()}, {}));
    ASSERT_TRUE(system.startService(PRLIMIT, {limit, harness::demoBinary()},
                                    {"echo", "adder", "whoami"}));
    pid_t manager = system.service(0)->pid();
    QuietProbe probe = [&] { return answeringManagerConnection(system.socketPath()); };
    ProcessFigures before = quietFiguresOf(manager, probe);

    std::vector<pid_t> attackers;
    std::vector<int> releases;
    for (uid_t uid : {ATTACKER, uid_t(ATTACKER - 2)}) {
      int ready[2];
      int release[2];
      ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
      // Asks for more connections than the budget holds; those past its room are closed at once.
      pid_t attacker = startAttacker(uid, system.socketPath(), budget, listFromStart, 1, false,
                                     ready, release);
      ASSERT_GT(attacker, 0);
      close(ready[1]);
      close(release[0]);
      char byte = 0;
      EXPECT_EQ(read(ready[0], &byte, 1), 1) << "uid " << uid << ": the attacker failed";
      close(ready[0]);
      attackers.push_back(attacker);
      releases.push_back(release[1]);
    }
    ProcessFigures during = quietFiguresOf(manager, probe);
    std::cout << "budget " << budget << ": manager " << describeChange(before, during)
              << std::endl;
    EXPECT_LE(during.descriptors, before.descriptors + budget / 2);

    ProcessResult listed = system.runTool({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "Found 4 services:");
    ProcessResult checked = system.runTool({"check", "echo"});
    EXPECT_EQ(checked.out, "Service echo: found\n") << checked.err;
    EXPECT_TRUE(system.startFixture({"late=t.ILate"})) << "root could not register";

    for (int release : releases) close(release);
    for (pid_t attacker : attackers) {
      int status = -1;
      ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
}

// The manager once stayed at 27.8 MiB after an attacker's stalled peers were dropped (3.1 MiB
// before), and grew 57 MiB for 1,024 connections of one uid that left listings unread, past the
// 49 MiB its documented bounds allow: partly sent pages were no longer charged, and the heap of
// dropped peers was kept. Under a budget that gives one uid 1,024 connections, its queued replies
// and connections stay within the bound as resident memory, and once the peers are gone the
// manager comes back to within 1 MiB of where it was.
TEST_F(UidBoundsTest, MemoryStaysWithinItsBoundAndComesBackAfterAnAttack) {
  constexpr size_t CONNECTIONS = 1024;
  constexpr size_t BUDGET = CONNECTIONS * 16;
  ASSERT_EQ(descriptorsPerUid(BUDGET), CONNECTIONS);
  // The attacker, forked from here, must hold its connections too.
  rlimit room{BUDGET, BUDGET};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &room), 0);
  const std::string limit = "--nofile=" + std::to_string(BUDGET) + ":" + std::to_string(BUDGET);
  ASSERT_TRUE(system_.startService("/usr/bin/env",
                                   {"IPCPOKE_PEER_TIMEOUT_MS=1000", PRLIMIT, limit,
                                    harness::managerBinary(), "--socket", system_.socketPath()},
                                   {}));
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::demoBinary(), "--extra", std::to_string(EXTRA_NAMES)},
      {"echo", "adder", "whoami", "echo-" + std::to_string(EXTRA_NAMES - 1)}));
  pid_t manager = system_.service(0)->pid();
  const std::string socketPath = system_.socketPath();
  QuietProbe probe = [&] { return answeringManagerConnection(socketPath); };

  const std::vector<uint8_t> listFromStart = frameOf(FRAME_LIST, 0, {0xff, 0xff, 0xff, 0xff});
  struct MemoryAttack {
    const char* what;
    std::vector<uint8_t> request;
    size_t requests;
    bool stalls;  // the manager drops each peer after its time-out, while the attacker holds on
  };
  const MemoryAttack attacks[] = {
      {"unread listings", listFromStart, 8, false},
      {"stalled peers", {listFromStart.begin(), listFromStart.begin() + 1}, 1, true},
  };
  for (const MemoryAttack& attack : attacks) {
    ProcessFigures before = quietFiguresOf(manager, probe);
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    pid_t attacker = startAttacker(ATTACKER, socketPath, CONNECTIONS, attack.request,
                                   attack.requests, false, ready, release);
    ASSERT_GT(attacker, 0);
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << attack.what << ": the attacker failed";
    close(ready[0]);
    if (!attack.stalls) {
      ProcessFigures during = quietFiguresOf(manager, probe);
      std::cout << attack.what << ": manager " << describeChange(before, during) << std::endl;
      if (!harness::SANITIZED_BUILD) {
        EXPECT_LE(during.vmHwmKb, before.vmRssKb + MAX_QUEUED_BYTES_PER_UID / 1024 +
                                      CONNECTIONS * KB_PER_CONNECTION)
            << attack.what;
      }
      close(release[1]);
    }
    // Counted once more after the descriptors settled, so that the turn that closed the last of
    // them has ended.
    settledFiguresOf(manager, before.descriptors, probe);
    ProcessFigures after = quietFiguresOf(manager, probe);
    std::cout << attack.what << ", after: manager " << describeChange(before, after) << std::endl;
    EXPECT_EQ(after.descriptors, before.descriptors) << attack.what;
    if (!harness::SANITIZED_BUILD) {
      EXPECT_LE(after.vmRssKb, before.vmRssKb + RETURNED_WITHIN_KB) << attack.what;
    }
    if (attack.stalls) close(release[1]);
    int status = -1;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << attack.what;
  }
}

// The bounds leave room for a busy user: 256 clients of one uid, each with its own manager
// connection and service connection open at once, are all served.
TEST_F(UidBoundsTest, TwoHundredFiftySixClientsOfOneUidAreServed) {
  constexpr size_t CLIENTS = 256;
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::managerBinary(), "--socket", system_.socketPath()}, {}));
  ASSERT_TRUE(
      system_.startService(PRLIMIT, {LIMIT, harness::demoBinary()}, {"echo", "adder", "whoami"}));
  const std::string socketPath = system_.socketPath();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  pid_t clients = fork();
  if (clients == 0) {
    close(report[0]);
    if (setgid(ATTACKER) != 0 || setuid(ATTACKER) != 0) _exit(100);
    std::vector<UniqueFd> managers;
    std::vector<UniqueFd> services;
    for (size_t i = 0; i < CLIENTS; ++i) {
      managers.push_back(connectToManager(socketPath));
      if (managers.back().valid()) services.push_back(lookUpRaw(managers.back().get(), u"echo"));
    }
    // Every connection is open at once; now each is used.
    uint32_t served = 0;
    for (UniqueFd& service : services) {
      if (service.valid() && serviceAnswers(service.get())) ++served;
    }
    _exit(write(report[1], &served, sizeof served) == sizeof served ? 0 : 101);
  }
  ASSERT_GT(clients, 0);
  close(report[1]);
  uint32_t served = 0;
  EXPECT_EQ(read(report[0], &served, sizeof served), ssize_t(sizeof served));
  close(report[0]);
  int status = -1;
  ASSERT_EQ(waitpid(clients, &status, 0), clients);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(served, CLIENTS);
}

}  // namespace
}  // namespace ipcpoke::hostile

namespace ipcpoke::hostile {
namespace {

// Short enough to watch within a test; the defaults (10 s, 30 s) only differ in length.
const std::string QUICK_TIMEOUT = "IPCPOKE_PEER_TIMEOUT_MS=300";
constexpr int TIMEOUT_MS = 300;

// A peer that stops before its request is whole, or never starts one, is dropped once the
// time-out has passed, by the manager and by a service alike; one that has finished a request
// may stay idle as long as it likes.
TEST(StalledPeersTest, PeersThatNeverFinishARequestAreDropped) {
  PrivateSystem system;
  ASSERT_TRUE(system.startService(
      "/usr/bin/env", {QUICK_TIMEOUT, harness::managerBinary(), "--socket", system.socketPath()},
      {}));
  ASSERT_TRUE(system.startService("/usr/bin/env", {QUICK_TIMEOUT, harness::demoBinary()},
                                  {"echo", "adder", "whoami"}));
  const std::string socketPath = system.socketPath();
  UniqueFd lookups = connectToManager(socketPath);
  ASSERT_TRUE(lookups.valid());
  const std::vector<uint8_t> lookup = frameOf(FRAME_LOOKUP, 0, string16Payload(u"echo"));
  const std::vector<uint8_t> transaction = frameOf(FRAME_TRANSACTION, INTERFACE_NAME_QUERY, {});
  const std::vector<uint8_t> halfLookup(lookup.begin(), lookup.begin() + 20);
  const std::vector<uint8_t> halfHeader(transaction.begin(), transaction.begin() + 7);

  struct Peer {
    const char* what;
    UniqueFd fd;
    std::vector<uint8_t> sent;
  };
  std::vector<Peer> stalled;
  stalled.push_back({"silent manager connection", connectToManager(socketPath), {}});
  stalled.push_back({"half a LOOKUP", connectToManager(socketPath), halfLookup});
  stalled.push_back({"silent service connection", lookUpRaw(lookups.get(), u"echo"), {}});
  stalled.push_back({"half a header", lookUpRaw(lookups.get(), u"echo"), halfHeader});
  // Whole requests answered; then silent for longer than the time-out.
  UniqueFd spokenManager = answeringManagerConnection(socketPath);
  UniqueFd spokenService = answeringServiceConnection(lookups.get(), u"echo");
  ASSERT_TRUE(spokenManager.valid() && spokenService.valid());
  const int64_t started = monotonicMs();
  for (Peer& peer : stalled) {
    ASSERT_TRUE(peer.fd.valid()) << peer.what;
    if (!peer.sent.empty()) {
      ASSERT_TRUE(sendWithDescriptors(peer.fd.get(), peer.sent, -1, 0)) << peer.what;
    }
  }
  for (Peer& peer : stalled) {
    EXPECT_TRUE(closedWithoutAnswer(peer.fd.get())) << peer.what;
  }
  // Closed no sooner than the time-out.
  EXPECT_GE(monotonicMs() - started, TIMEOUT_MS - 50);
  usleep(2 * TIMEOUT_MS * 1000);
  EXPECT_TRUE(managerAnswers(spokenManager.get()));
  EXPECT_TRUE(serviceAnswers(spokenService.get()));
  EXPECT_TRUE(managerAnswers(lookups.get()));
}

}  // namespace
}  // namespace ipcpoke::hostile

namespace ipcpoke::hostile {
namespace {

// `ipcpoke list` over a stopped process waits for it once, not once for each of its names.
TEST(HungHostTest, ListingAStoppedHostWaitsOneTimeOut) {
  constexpr int NAMES = 40;
  constexpr int64_t TIMEOUT_MS = 500;
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--extra", std::to_string(NAMES)},
                               {"echo", "adder", "whoami", "echo-" + std::to_string(NAMES - 1)}));
  pid_t demo = system.service(0)->pid();
  ASSERT_EQ(kill(demo, SIGSTOP), 0);
  int64_t started = monotonicMs();
  ProcessResult listed = system.runTool({"list"}, harness::Capture::SEPARATE,
                                        {"IPCPOKE_TIMEOUT_MS=" + std::to_string(TIMEOUT_MS)});
  int64_t tookMs = monotonicMs() - started;
  kill(demo, SIGCONT);
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')),
            "Found " + std::to_string(NAMES + 4) + " services:");
  EXPECT_NE(listed.out.find("\n0\tadder: []\n1\tcalc: []\n2\techo: []\n"), std::string::npos) << listed.out;
  // A time-out for each name would take NAMES + 4 of them; a few at most are allowed for a slow
  // machine.
  EXPECT_LT(tookMs, 8 * TIMEOUT_MS);
  std::cout << NAMES + 4 << " names of a stopped host listed in " << tookMs << " ms with a "
            << TIMEOUT_MS << " ms time-out" << std::endl;
}

}  // namespace
}  // namespace ipcpoke::hostile
