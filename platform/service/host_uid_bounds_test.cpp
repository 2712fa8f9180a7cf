// The host's bounds on the client connections of uids without reserved room, reached without
// root: the manager runs in this process and takes connections made with connectAs() to be other
// users', so the CONNECT frames it sends the host name those users, as the kernel would have.
// The host runs in a forked child whose descriptor limit is 1,024, which makes its bounds 384
// connections for one uid (the floor) and 512 for all such uids together (half the limit).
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

namespace ipcpoke {
namespace {

using hostile::closedWithoutAnswer;
using hostile::connectToManager;
using hostile::lookUpRaw;
using hostile::serviceAnswers;
using support::InProcessManager;

constexpr rlim_t HOST_DESCRIPTORS = 1024;
constexpr size_t PER_UID = 384;
constexpr size_t SHARED = 512;
constexpr size_t RESERVED_SERVED = 200;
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

// A host of "bounded" limited to HOST_DESCRIPTORS, forked before this process starts a thread:
// a child forked beside running threads inherits whatever lock one of them held, and the
// sanitizers' allocators take such locks (their leak check at exit waits for every one). The
// child waits on `go` for the manager's socket path, then registers and writes to `ready`.
// SIGTERM stops it, and it ends through exit() so that what it ran is counted in a coverage
// build.
struct ForkedHost {
  pid_t pid = -1;
  int go = -1;
  int ready = -1;
};

ForkedHost forkLimitedHost() {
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
    close(go[1]);
    close(ready[0]);
    std::string socketPath;
    char part[256];
    for (ssize_t n; (n = read(go[0], part, sizeof(part))) != 0;) {
      if (n < 0) _exit(106);
      socketPath.append(part, size_t(n));
    }
    close(go[0]);
    // Nothing came: the test gave up before its manager ran.
    if (socketPath.empty()) _exit(107);
    rlimit limit = {HOST_DESCRIPTORS, HOST_DESCRIPTORS};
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

TEST(HostUidBoundsTest, EachUidAndAllOfThemTogetherAreBoundedAndReservedUidsAreNot) {
  ASSERT_TRUE(support::raiseDescriptorLimit(8 * SHARED));
  ForkedHost forked = forkLimitedHost();
  ASSERT_GT(forked.pid, 0);
  InProcessManager manager;
  ASSERT_TRUE(manager.running());
  pid_t host = startLimitedHost(&forked, manager.socketPath());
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
      {"a first uid, to its own bound", false, USER_A, PER_UID},
      {"a second uid, to what all of them share", false, USER_B, SHARED - PER_UID},
      // With every other uid at its bound; within the descriptors the host has left.
      {"root", true, 0, RESERVED_SERVED},
      {"the host's own uid", true, geteuid(), RESERVED_SERVED},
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

}  // namespace
}  // namespace ipcpoke
