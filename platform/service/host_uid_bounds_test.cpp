// The host's bounds on the client connections of uids without reserved room, reached without
// root: the manager runs in this process and takes connections made with connectAs() to be other
// users', so the CONNECT frames it sends the host name those users, as the kernel would have.
// The host runs in a forked child with a descriptor limit of its own, the budget B its bounds
// come from: one uid B/16 or 384, within three quarters of B/2, and all such uids B/2. Below
// 768 the floor of 384 once passed the half, and one uid could take every descriptor of the
// host, so that root's calls and the host's own uid's were refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hostile/raw_peer.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "support/in_process_manager.h"
#include "support/process_figures.h"
#include "transport/monotonic_clock.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

using hostile::closedWithoutAnswer;
using hostile::connectToManager;
using hostile::lookUpRaw;
using hostile::serviceAnswers;
using support::InProcessManager;

// The parent's own limit: above what the largest host row holds, manager and clients together.
constexpr rlim_t TEST_DESCRIPTORS = 4096;
// Users without reserved room: neither root nor a uid the tests run as.
constexpr uid_t USER_A = 61001;
constexpr uid_t USER_B = 61002;
// Only turns a slot that never comes back into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

PeerCredentials as(uid_t uid) { return {uid, gid_t(uid), getpid()}; }

class Answering : public Service {
 public:
  Answering() : Service(String16("test.IBounded")) {}
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

ServiceHost* stoppedByTerm = nullptr;
void stopHost(int) { stoppedByTerm->requestStop(); }

// Forks a host of "bounded" limited to `descriptors`; answers its pid once it has registered, or
// -1. It keeps none of this process's descriptors, so its own are the few a host makes. SIGTERM
// stops it, and it ends through exit() so that what it ran is counted in a coverage build.
pid_t startLimitedHost(const std::string& socketPath, rlim_t descriptors) {
  fflush(nullptr);
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (dup2(ready[1], 3) != 3) _exit(105);
    close_range(4, ~0U, 0);
    ready[1] = 3;
    rlimit limit = {descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(100);
    setenv(MANAGER_SOCKET_ENV, socketPath.c_str(), 1);
    ServiceHost host;
    stoppedByTerm = &host;
    struct sigaction action = {};
    action.sa_handler = stopHost;
    if (sigaction(SIGTERM, &action, nullptr) != 0) _exit(103);
    if (host.addService(String16("bounded"), sp<Service>(new Answering())) != OK) _exit(101);
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(102);
    close(ready[1]);
    exit(host.run() == OK ? 0 : 104);
  }
  close(ready[1]);
  char byte = 0;
  bool registered = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !registered) waitpid(pid, nullptr, 0);
  return registered ? pid : -1;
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

struct Budget {
  rlim_t descriptors;
  size_t perUid;    // B/16 or 384, within three quarters of B/2
  size_t shared;    // B/2
  size_t reserved;  // what root and the host's own uid are each served, within what is left
};

// With every other uid at its bound, root and the host's own uid are still served.
void expectBounds(const Budget& budget) {
  InProcessManager manager;
  ASSERT_TRUE(manager.running());
  pid_t host = startLimitedHost(manager.socketPath(), budget.descriptors);
  ASSERT_GT(host, 0);
  // A failed assertion leaves no host behind.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } reaper{host};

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
                                              : manager.connectAs(as(caller.uid)));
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

  ASSERT_EQ(kill(host, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  reaper.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

}  // namespace
}  // namespace ipcpoke
