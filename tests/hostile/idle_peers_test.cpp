// Idle peers and the connection limits: a crowd of connections that never say a word holds up
// nobody, the bound on what uids without reserved room hold together turns the next such peer
// away at once while root is still served, and the manager
// gives itself every descriptor it is allowed before it starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "manager/limits.h"
#include "support/process_figures.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::PrivateSystem;

constexpr size_t SILENT_PEERS = 1000;
// Lookups between two answers from the service: well under the CONNECT frames the manager keeps
// queued for one service before it refuses its lookups.
constexpr size_t LOOKUP_STRIDE = 64;
// Room for the test's own descriptors beside the connections it holds.
constexpr size_t DESCRIPTOR_MARGIN = 256;
// Generous: a silent connection that costs its receiver this much is holding a buffer it need not.
constexpr size_t KB_PER_IDLE_PEER_BOUND = 16;

void expectToolServed(const PrivateSystem& system) {
  harness::expectToolCases(system,
                           {{{"list"}, "Found 1 services:\n0\tsteady: [t.ISteady]\n", "", 0},
                            {{"check", "steady"}, "Service steady: found\n", "", 0},
                            {{"call", "steady", "1", "i32", "7"},
                             harness::resultLine(harness::requestOf(u"t.ISteady", {7})),
                             "",
                             0}});
}

// Each silent connection costs its receiver one descriptor and nothing more, and every one of them
// comes back once the peers go.
TEST(IdlePeersTest, AThousandSilentConnectionsEachHoldUpNoOne) {
  // The service process inherits the limit and must hold a connection per silent client too.
  if (!raiseDescriptorLimit(2 * SILENT_PEERS + DESCRIPTOR_MARGIN)) {
    GTEST_SKIP() << "the descriptor hard limit is too low to hold the connections";
  }
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady"}));
  const pid_t manager = system.manager()->pid();
  const pid_t service = system.service(0)->pid();
  const std::string socketPath = system.socketPath();
  UniqueFd probes = connectToManager(socketPath);
  ASSERT_TRUE(probes.valid());
  const QuietProbe managerProbe = [&] { return answeringManagerConnection(socketPath); };
  const QuietProbe serviceProbe = [&] {
    return answeringServiceConnection(probes.get(), u"steady");
  };
  const ProcessFigures managerBefore = quietFiguresOf(manager, managerProbe);
  const ProcessFigures serviceBefore = quietFiguresOf(service, serviceProbe);
  ASSERT_NE(managerBefore.descriptors, 0u);
  ASSERT_NE(serviceBefore.descriptors, 0u);

  std::vector<UniqueFd> toManager;
  for (size_t i = 0; i < SILENT_PEERS; ++i) {
    toManager.push_back(connectToManager(socketPath));
    ASSERT_TRUE(toManager.back().valid()) << "connection " << i;
  }
  // Service connections come from real lookups; the connection that made them then falls silent
  // as well.
  UniqueFd lookups = connectToManager(socketPath);
  std::vector<UniqueFd> toService;
  for (size_t i = 0; i < SILENT_PEERS; ++i) {
    toService.push_back(lookUpRaw(lookups.get(), u"steady"));
    ASSERT_TRUE(toService.back().valid()) << "lookup " << i;
    // A lookup is answered before the service has taken its CONNECT, and the manager refuses
    // lookups of a service that many CONNECTs behind; a service starved of CPU for a moment fell
    // that far behind now and then. An answer on the newest connection shows every CONNECT before
    // it taken, so the service is never more than a stride behind.
    if (i % LOOKUP_STRIDE == LOOKUP_STRIDE - 1) {
      ASSERT_TRUE(serviceAnswers(toService.back().get())) << "lookup " << i;
    }
  }
  expectToolServed(system);
  const ProcessFigures managerHolding = quietFiguresOf(manager, managerProbe);
  const ProcessFigures serviceHolding = quietFiguresOf(service, serviceProbe);
  EXPECT_EQ(managerHolding.descriptors, managerBefore.descriptors + SILENT_PEERS + 1);
  EXPECT_EQ(serviceHolding.descriptors, serviceBefore.descriptors + SILENT_PEERS);
  // About a kilobyte each today; the bound only catches a connection that buffers far more.
  EXPECT_LT(managerHolding.vmHwmKb - managerBefore.vmHwmKb, SILENT_PEERS * KB_PER_IDLE_PEER_BOUND);
  EXPECT_LT(serviceHolding.vmHwmKb - serviceBefore.vmHwmKb, SILENT_PEERS * KB_PER_IDLE_PEER_BOUND);
  std::cout << "with " << SILENT_PEERS << " silent connections to each: manager "
            << describeChange(managerBefore, managerHolding) << "; service process "
            << describeChange(serviceBefore, serviceHolding) << std::endl;

  toManager.clear();
  toService.clear();
  lookups.reset();
  EXPECT_EQ(settledFiguresOf(manager, managerBefore.descriptors, managerProbe).descriptors,
            managerBefore.descriptors);
  EXPECT_EQ(settledFiguresOf(service, serviceBefore.descriptors, serviceProbe).descriptors,
            serviceBefore.descriptors);
  expectToolServed(system);
}

struct HolderPipes {
  int report[2];   // holders write how many connections the manager served
  int release[2];  // holders let go once its write end is closed everywhere
};

// Forks a process that runs as `uid`, opens up to `connections` manager connections and checks
// each with a round trip, reports how many the manager served, and holds them all until released.
pid_t startConnectionHolder(uid_t uid, size_t connections, const std::string& socketPath,
                            const HolderPipes& pipes) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  close(pipes.release[1]);
  if (setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
  std::vector<UniqueFd> held;
  uint32_t served = 0;
  for (size_t i = 0; i < connections; ++i) {
    UniqueFd connection = connectToManager(socketPath);
    if (connection.valid() && managerAnswers(connection.get())) ++served;
    held.push_back(std::move(connection));
  }
  if (write(pipes.report[1], &served, sizeof served) != sizeof served) _exit(101);
  char byte;
  while (read(pipes.release[0], &byte, 1) > 0) {
  }
  _exit(0);
}

TEST(IdlePeersTest, PeersPastTheSharedLimitAreClosedAtOnceAndRootIsStillServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as several uids";
  // The manager raises its own soft limit to the hard one, which it inherits from here, and
  // derives its bounds for uids without reserved room from it.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > (1u << 16)) {
    GTEST_SKIP() << "the descriptor hard limit is too high for the holders to reach the bound";
  }
  const size_t budget = limit.rlim_max;
  const size_t perUid = std::min(descriptorsPerUid(budget), MAX_CONNECTIONS_PER_UID);
  const size_t shared = std::min(sharedDescriptors(budget), MAX_CONNECTIONS);
  ASSERT_TRUE(raiseDescriptorLimit(budget));
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());

  // Each uid asks for more than its own bound; together they ask for more than all may hold.
  const size_t holders = shared / perUid + 1;
  HolderPipes pipes;
  ASSERT_EQ(pipe2(pipes.report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(pipes.release, O_CLOEXEC), 0);
  std::vector<pid_t> pids;
  for (size_t i = 0; i < holders; ++i) {
    pid_t pid = startConnectionHolder(uid_t(60001 + i), perUid + 10, system.socketPath(), pipes);
    EXPECT_GT(pid, 0);
    if (pid > 0) pids.push_back(pid);
  }
  close(pipes.report[1]);
  close(pipes.release[0]);
  size_t served = 0;
  // Each holder reports once; a holder that died early shows as a short total.
  uint32_t count = 0;
  for (size_t i = 0; i < pids.size() && read(pipes.report[0], &count, sizeof count) > 0; ++i) {
    EXPECT_LE(count, perUid);
    served += count;
  }
  close(pipes.report[0]);
  EXPECT_EQ(served, shared);

  // Root keeps its reserved room.
  UniqueFd root = connectToManager(system.socketPath());
  EXPECT_TRUE(root.valid() && managerAnswers(root.get()));
  root.reset();
  // The shared room is taken: a peer of yet another uid is accepted and closed without a word.
  pid_t over = fork();
  if (over == 0) {
    if (setgid(59999) != 0 || setuid(59999) != 0) _exit(100);
    UniqueFd peer = connectToManager(system.socketPath());
    _exit(peer.valid() && closedWithoutAnswer(peer.get()) ? 0 : 1);
  }
  int overStatus = -1;
  ASSERT_EQ(waitpid(over, &overStatus, 0), over);
  EXPECT_TRUE(WIFEXITED(overStatus) && WEXITSTATUS(overStatus) == 0);

  close(pipes.release[1]);
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder " << pid;
  }
  // The slots come back as the manager learns, asynchronously, that the holders' connections
  // closed.
  bool servedAgain = false;
  for (int attempt = 0; attempt < 2000 && !servedAgain; ++attempt) {
    UniqueFd peer = connectToManager(system.socketPath());
    servedAgain = peer.valid() && managerAnswers(peer.get());
    if (!servedAgain) usleep(10000);
  }
  EXPECT_TRUE(servedAgain);
}

size_t softDescriptorLimitOf(pid_t pid, size_t* hard) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    size_t soft = 0;
    fields >> soft >> *hard;
    return soft;
  }
  return 0;
}

TEST(IdlePeersTest, ManagerRaisesItsDescriptorSoftLimitToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) {
    GTEST_SKIP() << "no finite hard limit above a low soft one";
  }
  PrivateSystem system;
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ::testing::AssertionResult started = system.startManager();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started);
  size_t hard = 0;
  EXPECT_EQ(softDescriptorLimitOf(system.manager()->pid(), &hard), saved.rlim_max);
  EXPECT_EQ(hard, saved.rlim_max);
}

}  // namespace
}  // namespace ipcpoke::hostile
