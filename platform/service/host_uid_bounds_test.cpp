// The host's bounds on the client connections of uids without reserved room, reached without
// root: the manager runs in this process and takes connections made with connectAs() to be other
// users', so the CONNECT frames it sends the host name those users, as the kernel would have.
// The host runs in a forked child with a descriptor limit of its own, the budget B its bounds
// come from: one uid B/16 or 384, within three quarters of B/2, and all such uids B/2. Below
// 768 the floor of 384 once passed the half, and one uid could take every descriptor of the
// host, so that root's calls and the host's own uid's were refused. The bounds hold as well with
// a uid's calls held outstanding on the workers of a host of several threads.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "support/in_process_manager.h"
#include "support/process_figures.h"
#include "transport/monotonic_clock.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

using support::answeringServiceConnection;
using support::closedWithoutAnswer;
using support::connectToManager;
using support::frameOf;
using support::lookUpRaw;
using support::sendWithDescriptors;
using support::serviceAnswers;
using support::InProcessManager;

// The parent's own limit: above what the largest host row holds, manager and clients together.
constexpr rlim_t TEST_DESCRIPTORS = 4096;
// Users without reserved room: neither root nor a uid the tests run as.
constexpr uid_t USER_A = 61001;
constexpr uid_t USER_B = 61002;
// Only turns a slot that never comes back into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

// A call of HOLD runs until a call of RELEASE, or the host's stop, lets every such call end.
constexpr uint32_t HOLD = 1;
constexpr uint32_t RELEASE = 2;
std::atomic<bool> released{false};

class Answering : public Service {
 public:
  Answering() : Service(String16("test.IBounded")) {}
  status_t onTransact(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    if (code == RELEASE) released = true;
    while (code == HOLD && !released) usleep(1000);
    return OK;
  }
};

ServiceHost* stoppedByTerm = nullptr;
void stopHost(int) {
  released = true;
  stoppedByTerm->requestStop();
}

// A host of "bounded" limited to `descriptors`, with `threads` threads, forked before this
// process starts a thread: a child forked beside running threads inherits whatever lock one of
// them held, and the sanitizers' allocators take such locks (their leak check at exit waits for
// every one). The child keeps none of this process's descriptors, so its own are the few a host
// makes; it waits on `go` for the manager's socket path, then registers and writes to `ready`.
// SIGTERM stops it, and it ends through exit() so that what it ran is counted in a coverage
// build.
struct ForkedHost {
  pid_t pid = -1;
  int go = -1;
  int ready = -1;
};

ForkedHost forkLimitedHost(rlim_t descriptors, size_t threads = 1) {
  fflush(nullptr);
  ForkedHost forked;
  int go[2];
  int ready[2];
  if (pipe(go) != 0) return forked;
  if (pipe(ready) != 0) {
    close(go[0]);
    close(go[1]);
    return forked;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(go[0], 3) != 3 || dup2(ready[1], 4) != 4) _exit(105);
    close_range(5, ~0U, 0);
    std::string socketPath;
    char part[256];
    for (ssize_t n; (n = read(3, part, sizeof(part))) != 0;) {
      if (n < 0) _exit(107);
      socketPath.append(part, size_t(n));
    }
    close(3);
    // Nothing came: the test gave up before its manager ran.
    if (socketPath.empty()) _exit(108);
    rlimit limit = {descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(100);
    setenv(MANAGER_SOCKET_ENV, socketPath.c_str(), 1);
    ServiceHost host;
    stoppedByTerm = &host;
    struct sigaction action = {};
    action.sa_handler = stopHost;
    if (sigaction(SIGTERM, &action, nullptr) != 0) _exit(103);
    if (host.setThreads(threads) != OK) _exit(106);
    if (host.addService(String16("bounded"), sp<Service>(new Answering())) != OK) _exit(101);
    char byte = 1;
    if (write(4, &byte, 1) != 1) _exit(102);
    close(4);
    exit(host.run() == OK ? 0 : 104);
  }
  close(go[0]);
  close(ready[1]);
  if (pid < 0) {
    close(go[1]);
    close(ready[0]);
    return forked;
  }
  forked.pid = pid;
  forked.go = go[1];
  forked.ready = ready[0];
  return forked;
}

// Hands the forked host the manager's socket; answers its pid once it has registered, or -1.
pid_t startLimitedHost(ForkedHost* forked, const std::string& socketPath) {
  bool sent = forked->go >= 0 &&
              write(forked->go, socketPath.data(), socketPath.size()) == ssize_t(socketPath.size());
  if (forked->go >= 0) close(forked->go);
  forked->go = -1;
  char byte = 0;
  bool registered = sent && forked->ready >= 0 && read(forked->ready, &byte, 1) == 1;
  if (forked->ready >= 0) close(forked->ready);
  forked->ready = -1;
  if (forked->pid > 0 && !registered) {
    kill(forked->pid, SIGKILL);
    waitpid(forked->pid, nullptr, 0);
  }
  return registered ? forked->pid : -1;
}

// Service connections looked up on `lookups`, kept while each is served; answers how many were,
// stopping at the first the host closed at once, which is left in `refused`.
size_t openServed(int lookups, size_t most, std::vector<UniqueFd>* held, bool* refused) {
  *refused = false;
  for (size_t i = 0; i < most; ++i) {
    UniqueFd service = lookUpRaw(lookups, u"bounded");
    if (!service.valid()) return i;
    if (!serviceAnswers(service.get())) {
      *refused = closedWithoutAnswer(service.get());
      return i;
    }
    held->push_back(std::move(service));
  }
  return most;
}

// Kills and reaps a started host when it goes, so a failed assertion leaves no host behind.
struct HostReaper {
  pid_t pid;
  ~HostReaper() {
    if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
  }
  // Ends the host the way its manager would, with SIGTERM, and whether it then exited with 0.
  ::testing::AssertionResult stop() {
    if (kill(pid, SIGTERM) != 0) return ::testing::AssertionFailure() << "cannot signal the host";
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "lost the host";
    pid = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the host ended with status " << status;
  }
};

struct Budget {
  rlim_t descriptors;
  size_t perUid;    // B/16 or 384, within three quarters of B/2
  size_t shared;    // B/2
  size_t reserved;  // what root and the host's own uid are each served, within what is left
};

// With every other uid at its bound, root and the host's own uid are still served.
void expectBounds(const Budget& budget) {
  ForkedHost forked = forkLimitedHost(budget.descriptors);
  ASSERT_GT(forked.pid, 0);
  InProcessManager manager;
  ASSERT_TRUE(manager.running());
  pid_t host = startLimitedHost(&forked, manager.socketPath());
  ASSERT_GT(host, 0);
  HostReaper reaper{host};

  struct Caller {
    const char* what;
    bool reserved;
    uid_t uid;      // for a caller without reserved room
    size_t served;  // before the host closes the next connection at once
  };
  const Caller callers[] = {
      {"a first uid, to its own bound", false, USER_A, budget.perUid},
      {"a second uid, to what all of them share", false, USER_B, budget.shared - budget.perUid},
      {"root", true, 0, budget.reserved},
      {"the host's own uid", true, geteuid(), budget.reserved},
  };
  std::vector<UniqueFd> lookups;
  std::vector<std::vector<UniqueFd>> held(std::size(callers));
  for (size_t i = 0; i < std::size(callers); ++i) {
    const Caller& caller = callers[i];
    SCOPED_TRACE(caller.what);
    lookups.push_back(caller.uid == geteuid() ? connectToManager(manager.socketPath())
                                              : manager.connectAs(caller.uid));
    ASSERT_TRUE(lookups.back().valid());
    bool refused = false;
    // A reserved uid is asked for no more than it is to get, and gets every one.
    size_t asked = caller.reserved ? caller.served : caller.served + 1;
    EXPECT_EQ(openServed(lookups.back().get(), asked, &held[i], &refused), caller.served);
    EXPECT_EQ(refused, !caller.reserved);
  }

  // Once the first uid's connections have gone, the second has room again: the host learns of
  // the closes in its own time.
  held[0].clear();
  bool served = false;
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; !served && monotonicMs() < deadline;
       usleep(1000)) {
    bool refused = false;
    served = openServed(lookups[1].get(), 1, &held[1], &refused) == 1;
  }
  EXPECT_TRUE(served);

  EXPECT_TRUE(reaper.stop());
}

TEST(HostUidBoundsTest, EachUidAndAllOfThemTogetherAreBoundedAndReservedUidsAreNot) {
  ASSERT_TRUE(support::raiseDescriptorLimit(TEST_DESCRIPTORS));
  // The host's own descriptors are about eight: what is left past B/2 is for the reserved uids.
  const Budget budgets[] = {
      {64, 24, 32, 10},
      {256, 96, 128, 50},
      {768, 288, 384, 150},
      {1024, 384, 512, 200},
  };
  for (const Budget& budget : budgets) {
    SCOPED_TRACE("a host of " + std::to_string(budget.descriptors) + " descriptors");
    expectBounds(budget);
  }
}

// Whether the host has ended `fd`: it sends nothing else on a connection whose calls it holds.
bool endedByHost(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) == 1 && closedWithoutAnswer(fd);
}

// Whether the host has read everything sent on `fd`, or ended it.
bool readOrEnded(int fd) {
  int unread = 0;
  pollfd ended = {fd, POLLIN, 0};
  return poll(&ended, 1, 0) == 1 || (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0);
}

// One uid keeps calls outstanding on every connection it may have, on a host of four workers:
// the first call of each connection runs (three of them, all this uid's share of the workers)
// or waits for a worker, a second waits behind it, and the requests they hold together pass the
// uid's 64 MiB. The host ends connections to keep its bytes within that bound, another uid and
// root are still served, and the connections it ended give their room back, calls outstanding
// or not.
TEST(HostUidBoundsTest, AUidsCallsOutstandingOnWorkersStayWithinItsBoundsAndLeaveOthersServed) {
  constexpr rlim_t DESCRIPTORS = 256;
  constexpr size_t PER_UID = 96;
  constexpr size_t THREADS = 4;
  constexpr size_t HELD_BYTES = 512 * 1024;
  constexpr size_t CALLS_PER_CONNECTION = 2;
  constexpr size_t BYTES_PER_UID = 64 << 20;
  ASSERT_TRUE(support::raiseDescriptorLimit(TEST_DESCRIPTORS));
  ForkedHost forked = forkLimitedHost(DESCRIPTORS, THREADS);
  ASSERT_GT(forked.pid, 0);
  InProcessManager manager;
  ASSERT_TRUE(manager.running());
  pid_t host = startLimitedHost(&forked, manager.socketPath());
  ASSERT_GT(host, 0);
  HostReaper reaper{host};

  UniqueFd lookups = manager.connectAs(USER_A);
  ASSERT_TRUE(lookups.valid());
  std::vector<UniqueFd> held;
  bool refused = false;
  ASSERT_EQ(openServed(lookups.get(), PER_UID + 1, &held, &refused), PER_UID);
  EXPECT_TRUE(refused);
  const std::vector<uint8_t> hold =
      frameOf(FRAME_TRANSACTION, HOLD, std::vector<uint8_t>(HELD_BYTES));
  for (const UniqueFd& connection : held) {
    // False once the host has ended the connection.
    for (size_t i = 0; i < CALLS_PER_CONNECTION; ++i)
      sendWithDescriptors(connection.get(), hold, -1, 0);
  }
  int64_t deadline = monotonicMs() + EVENTUALLY_MS;
  for (const UniqueFd& connection : held) {
    while (!readOrEnded(connection.get()) && monotonicMs() < deadline) usleep(1000);
    ASSERT_TRUE(readOrEnded(connection.get()));
  }

  // The round trips also make sure the host has dealt with all it read before.
  UniqueFd rootLookups = connectToManager(manager.socketPath());
  ASSERT_TRUE(rootLookups.valid());
  UniqueFd root = answeringServiceConnection(rootLookups.get(), u"bounded");
  EXPECT_TRUE(root.valid()) << "root is not served";
  UniqueFd otherLookups = manager.connectAs(USER_B);
  ASSERT_TRUE(otherLookups.valid());
  EXPECT_TRUE(answeringServiceConnection(otherLookups.get(), u"bounded").valid())
      << "another uid is not served";

  std::vector<bool> ended;
  for (const UniqueFd& connection : held) ended.push_back(endedByHost(connection.get()));
  size_t kept = std::count(ended.begin(), ended.end(), false);
  EXPECT_LT(kept, PER_UID) << "the bytes held passed no bound";
  EXPECT_LE(kept * CALLS_PER_CONNECTION * HELD_BYTES, BYTES_PER_UID);

  // Once the held calls end, each kept connection is answered both, in order, and the uid gets
  // back exactly the connections that were ended, calls outstanding on them or not.
  ASSERT_TRUE(root.valid());
  ASSERT_TRUE(sendWithDescriptors(root.get(), frameOf(FRAME_TRANSACTION, RELEASE, {}), -1, 0));
  Frame reply;
  ASSERT_EQ(support::receiveFrame(root.get(), FrameRole::CLIENT, &reply, nullptr), OK);
  for (size_t c = 0; c < held.size(); ++c) {
    if (ended[c]) continue;
    support::FrameReader replies(held[c].get(), FrameRole::CLIENT);
    for (size_t i = 0; i < CALLS_PER_CONNECTION; ++i) {
      ASSERT_EQ(replies.next(&reply), OK);
      EXPECT_EQ(reply.header.kind, FRAME_REPLY);
    }
  }
  std::vector<UniqueFd> more;
  EXPECT_EQ(openServed(lookups.get(), PER_UID - kept + 1, &more, &refused), PER_UID - kept);
  EXPECT_TRUE(refused);

  EXPECT_TRUE(reaper.stop());
}

}  // namespace
}  // namespace ipcpoke
