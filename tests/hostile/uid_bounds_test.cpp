// Attacks by one uid on a manager and a demo limited to 1,024 descriptors: lookups left unread,
// lookups held open, and a careless root client whose unread descriptors make the kernel refuse
// to pass more. Root and another uid keep listing, checking, calling and registering, and the
// attacked processes come back to where they were once the attacker leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
#include "hostile/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "support/process_figures.h"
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
// The manager's bound on the reply bytes one uid may leave queued (32 MiB) and room for the
// request buffers of its connections; the demo's growth is far smaller.
constexpr size_t MEMORY_GROWTH_KB = 48 * 1024;
// What may stay once the attacker has left: the allocator's working set, not the attack's data.
constexpr size_t SETTLED_GROWTH_KB = 4 * 1024;
// Echo services beyond the demo's three, so that one LIST answer is about 48 KB.
constexpr int EXTRA_NAMES = 2000;

std::vector<std::string> asUser(uid_t uid, const std::string& program,
                                const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

bool waitForManager(const std::string& socketPath) {
  for (int attempt = 0; attempt < 2000; ++attempt, usleep(10000)) {
    if (answeringManagerConnection(socketPath).valid()) return true;
  }
  return false;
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
// `requests` times on each and keeps every service connection it gets. It writes one byte when the
// attack is in place, and holds everything until `release` closes.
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
  // Let the manager and the demo take in everything that was sent.
  usleep(200000);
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
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::managerBinary(), "--socket", system_.socketPath()}, {}));
  ASSERT_TRUE(waitForManager(system_.socketPath()));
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
      EXPECT_LE(managerDuring.vmRssKb, managerBefore.vmRssKb + MEMORY_GROWTH_KB) << attack.what;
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
      EXPECT_LE(managerAfter.vmRssKb, managerBefore.vmRssKb + SETTLED_GROWTH_KB) << attack.what;
      EXPECT_LE(demoAfter.vmRssKb, demoBefore.vmRssKb + SETTLED_GROWTH_KB) << attack.what;
    }
  }
}

// The bounds leave room for a busy user: 256 clients of one uid, each with its own manager
// connection and service connection open at once, are all served.
TEST_F(UidBoundsTest, TwoHundredFiftySixClientsOfOneUidAreServed) {
  constexpr size_t CLIENTS = 256;
  ASSERT_TRUE(system_.startService(
      PRLIMIT, {LIMIT, harness::managerBinary(), "--socket", system_.socketPath()}, {}));
  ASSERT_TRUE(waitForManager(system_.socketPath()));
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
  ASSERT_TRUE(waitForManager(system.socketPath()));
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
