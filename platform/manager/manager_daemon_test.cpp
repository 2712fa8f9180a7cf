// The manager daemon itself: the real ipcpoke-manager binary on a private socket, for what only
// a process shows: its start-up checks, options, signals and log, serving a socket handed over at
// start, running out of its own descriptors, and the uids a private manager serves. What it
// answers on the wire is shown with its event loop in-process, in manager_protocol_test.cpp, and
// the limits a peer can reach, with small ones, in manager_limits_test.cpp.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ipcpoke/status.h"
#include "manager/limits.h"
#include "support/manager_peer.h"
#include "support/manager_process.h"
#include "support/scratch_directory.h"
#include "transport/monotonic_clock.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// Generous bound on any single wait, so a broken manager fails a test instead of hanging it.
constexpr int WAIT_MS = 20000;

using support::ExitResult;
using support::exitCodeOf;
using support::ManagerProcess;
using support::runManagerToExit;
using support::ScratchDirectory;
using support::servedEventually;
using Peer = support::ManagerPeer;

bool pathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Binds `fd` to the socket path `path`, as a manager would.
bool bindTo(int fd, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  return bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

TEST(ManagerStartTest, RefusesWhatIsNotItsSocket) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& path, const std::string& dir)> make;
    const char* message;
  };
  const Case cases[] = {
      {"regular file",
       [](const std::string& path, const std::string&) {
         return std::ofstream(path) << "keep me", true;
       },
       "exists and is not a socket"},
      {"directory",
       [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700) == 0; },
       "exists and is not a socket"},
      {"dangling symlink",
       [](const std::string& path, const std::string& dir) {
         return symlink((dir + "/elsewhere").c_str(), path.c_str()) == 0;
       },
       "is a symlink"},
      {"symlink to a file",
       [](const std::string& path, const std::string& dir) {
         std::ofstream(dir + "/target") << "keep me";
         return symlink((dir + "/target").c_str(), path.c_str()) == 0;
       },
       "is a symlink"},
      {"symlinked lock file",
       [](const std::string& path, const std::string& dir) {
         return symlink((dir + "/elsewhere").c_str(), (path + ".lock").c_str()) == 0;
       },
       "is a symlink"},
  };
  for (const Case& c : cases) {
    ScratchDirectory scratch;
    const std::string& dir = scratch.path();
    std::string path = dir + "/manager.sock";
    ASSERT_TRUE(c.make(path, dir)) << c.what;
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before) == 0, std::string(c.what) != "symlinked lock file");
    ExitResult result = runManagerToExit({"--socket", path});
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.what << ": " << result.err;
    struct stat after;
    if (std::string(c.what) != "symlinked lock file") {
      ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what;
      EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
    }
    EXPECT_FALSE(pathExists(dir + "/elsewhere")) << c.what;
  }
}

TEST(ManagerStartTest, RefusesBadPaths) {
  ScratchDirectory scratch;
  const std::string& dir = scratch.path();
  const std::pair<std::string, const char*> cases[] = {
      {dir + "/" + std::string(120, 's'), "socket path too long"},
      {dir + "/missing/deeper/manager.sock", "cannot create directory"},
      {"", "the socket path is empty"},
  };
  for (const auto& [path, message] : cases) {
    ExitResult result = runManagerToExit({"--socket", path});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
}

// Runs `body` in a child process as `uid` and answers its exit code (0 for success).
int runAsUid(uid_t uid, const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
    _exit(body());
  }
  int waitStatus = 0;
  waitpid(child, &waitStatus, 0);
  return exitCodeOf(waitStatus);
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

constexpr uid_t OTHER_UID = 65534;

// A directory or lock file another user controls would let that user replace the socket (and
// so impersonate every service); the manager refuses it, naming the path and the reason, and
// changes, creates and removes nothing there.
TEST(ManagerStartTest, RefusesADirectoryOrLockFileAnotherUserControls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
  struct Case {
    const char* what;
    // Prepares `sub`, the directory the socket goes in, inside the fresh `dir`.
    std::function<bool(const std::string& dir, const std::string& sub)> make;
    const char* message;
  };
  auto directory = [](const std::string& sub, mode_t mode, uid_t owner) {
    return mkdir(sub.c_str(), 0700) == 0 && chmod(sub.c_str(), mode) == 0 &&
           chown(sub.c_str(), owner, owner) == 0;
  };
  auto lockFile = [](const std::string& sub, mode_t mode, uid_t owner) {
    std::string lock = sub + "/manager.sock.lock";
    std::ofstream(lock).flush();
    return chmod(lock.c_str(), mode) == 0 && chown(lock.c_str(), owner, owner) == 0;
  };
  const Case cases[] = {
      {"directory of another uid",
       [&](const std::string&, const std::string& sub) { return directory(sub, 0755, OTHER_UID); },
       "shared is owned by uid 65534, not by this user or root; refusing to use it"},
      {"directory all may write",
       [&](const std::string&, const std::string& sub) { return directory(sub, 0777, 0); },
       "shared is writable by other users; refusing to use it"},
      {"directory the group may write",
       [&](const std::string&, const std::string& sub) { return directory(sub, 0775, 0); },
       "shared is writable by other users; refusing to use it"},
      {"directory that is a symlink to a root-only one",
       [&](const std::string& dir, const std::string& sub) {
         return directory(dir + "/root-only", 0700, 0) &&
                symlink((dir + "/root-only").c_str(), sub.c_str()) == 0;
       },
       "shared is a symlink; refusing to follow it"},
      {"lock file of another uid",
       [&](const std::string&, const std::string& sub) {
         return directory(sub, 0755, 0) && lockFile(sub, 0600, OTHER_UID);
       },
       "manager.sock.lock is owned by uid 65534, not by this user or root; refusing to use it"},
      {"lock file all may write",
       [&](const std::string&, const std::string& sub) {
         return directory(sub, 0755, 0) && lockFile(sub, 0666, 0);
       },
       "manager.sock.lock is writable by other users; refusing to use it"},
      {"socket of another uid in a sticky directory",
       [&](const std::string&, const std::string& sub) {
         if (!directory(sub, 01777, 0)) return false;
         std::string path = sub + "/manager.sock";
         UniqueFd leftover(socket(AF_UNIX, SOCK_STREAM, 0));
         return bindTo(leftover.get(), path) && lchown(path.c_str(), OTHER_UID, OTHER_UID) == 0;
       },
       "manager.sock is owned by uid 65534, not by this user or root; refusing to replace it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDirectory scratch;
    const std::string& dir = scratch.path();
    std::string sub = dir + "/shared";
    ASSERT_TRUE(c.make(dir, sub));
    std::vector<std::string> before = entriesOf(sub);
    mode_t modeBefore = modeOf(sub);
    ExitResult result = runManagerToExit({"--socket", sub + "/manager.sock"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("ipcpoke-manager: " + dir), 0u) << result.err;
    EXPECT_EQ(entriesOf(sub), before);
    EXPECT_EQ(modeOf(sub), modeBefore);
  }
}

// A sticky directory like /tmp is shared but safe: nobody else may remove or rename what the
// manager puts there. A lock file it finds there, of its own uid, it uses and leaves; only what
// it created goes at exit. A missing directory is created with mode 0755 whatever the umask.
TEST(ManagerStartTest, LeavesWhatItDidNotCreate) {
  ManagerProcess manager;
  std::string sticky = manager.dir() + "/sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string leftoverLock = sticky + "/manager.sock.lock";
  std::ofstream(leftoverLock).flush();
  ASSERT_TRUE(manager.start({"--socket", sticky + "/manager.sock"}));
  Peer peer(sticky + "/manager.sock");
  EXPECT_EQ(peer.lookup(u"x"), NAME_NOT_FOUND);
  EXPECT_EQ(manager.stop(), 0);
  EXPECT_EQ(entriesOf(sticky), std::vector<std::string>{"manager.sock.lock"});
  EXPECT_EQ(modeOf(sticky), mode_t(01777));

  std::string created = manager.dir() + "/created";
  ASSERT_TRUE(manager.start({"--socket", created + "/manager.sock"}, [] { umask(077); }));
  EXPECT_EQ(modeOf(created), mode_t(0755));
  EXPECT_EQ(modeOf(created + "/manager.sock"), mode_t(0666));
  EXPECT_EQ(manager.stop(), 0);
  EXPECT_EQ(entriesOf(created), std::vector<std::string>{});
}

// A manager run by a user other than root is that user's: another uid is closed at accept, root
// is served. --all-users opens it to everyone for lookups and lists, registration still being
// the owner's and root's.
TEST(ManagerAccessTest, APrivateManagerServesOnlyItsUserAndRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other uids";
  constexpr uid_t OWNER = 61200;
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "--all-users" : "private");
    ManagerProcess manager;
    ASSERT_EQ(chmod(manager.dir().c_str(), 0755), 0);
    std::string sub = manager.dir() + "/owner";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(chown(sub.c_str(), OWNER, OWNER), 0);
    std::string path = sub + "/manager.sock";
    std::vector<std::string> args = {"--socket", path, "--verbose"};
    if (open) args.push_back("--all-users");
    std::string notify = "@ipcpoke-access-test-" + std::to_string(getpid());
    ASSERT_TRUE(manager.start(
        args,
        [] {
          if (setgroups(0, nullptr) != 0 || setgid(OWNER) != 0 || setuid(OWNER) != 0) _exit(100);
        },
        notify));
    EXPECT_EQ(runAsUid(OWNER, [&] { return Peer(path).registerName(u"mine") == OK ? 0 : 1; }), 0);
    Peer root(path);
    EXPECT_EQ(root.lookup(u"x"), NAME_NOT_FOUND);
    int other = runAsUid(OTHER_UID, [&] {
      Peer peer(path);
      if (!open) return peer.droppedByManager() ? 0 : 1;
      return peer.lookup(u"x") == NAME_NOT_FOUND &&
                     peer.registerName(u"theirs") == PERMISSION_DENIED
                 ? 0
                 : 2;
    });
    EXPECT_EQ(other, 0);
    EXPECT_EQ(manager.stop(), 0);
    std::string log = manager.log();
    EXPECT_EQ(log.find("refused a connection from uid 65534") != std::string::npos, !open) << log;
  }
}

// Refused registrations with long names of control characters once made the manager write the
// log as fast as a peer could send them: now each name is cut, and one peer's lines past its
// burst are counted and come out as one line.
TEST(ManagerLogTest, AFloodOfRefusalsFromOnePeerCostsTheLogLittle) {
  ManagerProcess manager;
  ASSERT_TRUE(manager.start());
  constexpr int FLOOD = 1000;
  Peer peer(manager.socketPath());
  for (int i = 0; i < FLOOD; ++i)
    ASSERT_EQ(peer.registerName(std::u16string(1024, u'\x01')), BAD_VALUE);
  EXPECT_EQ(manager.stop(), 0);
  std::istringstream log(manager.log());
  const std::string summaryStart = "ipcpoke-manager: uid " + std::to_string(geteuid()) + " pid " +
                                   std::to_string(getpid()) + ": ";
  int written = 0;
  long suppressed = 0;
  size_t longest = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("refused to register") != std::string::npos) {
      ++written;
      longest = std::max(longest, line.size());
    } else if (line.rfind(summaryStart, 0) == 0) {
      suppressed += std::stol(line.substr(summaryStart.size()));
      EXPECT_NE(line.find(" more lines suppressed"), std::string::npos) << line;
    }
  }
  EXPECT_LE(written, 20);
  EXPECT_GT(written, 0);
  EXPECT_EQ(written + suppressed, FLOOD);
  // 64 escaped units and the length, not 1,024 of them.
  EXPECT_LT(longest, 600u);
  EXPECT_NE(manager.log().find("\\u0001... (1024 units)"), std::string::npos);
}

TEST(ManagerStartTest, StopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    ManagerProcess manager;
    ASSERT_TRUE(manager.start());
    Peer peer(manager.socketPath());
    ASSERT_EQ(peer.registerName(u"bye"), OK);
    EXPECT_EQ(manager.stop(signal), 0);
    EXPECT_FALSE(pathExists(manager.socketPath()));
    EXPECT_FALSE(pathExists(manager.socketPath() + ".lock"));
    EXPECT_TRUE(peer.droppedByManager());
  }
}

TEST(ManagerStartTest, LeavesASocketBoundByAnotherManagerInPlace) {
  // The manager was stopped after its socket file had been replaced: the new file stays.
  ManagerProcess manager;
  ASSERT_TRUE(manager.start());
  ASSERT_EQ(unlink(manager.socketPath().c_str()), 0);
  UniqueFd other(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(bindTo(other.get(), manager.socketPath()));
  EXPECT_EQ(manager.stop(), 0);
  EXPECT_TRUE(pathExists(manager.socketPath()));
}

TEST(ManagerStartTest, ServesASocketHandedOverAtStart) {
  ManagerProcess manager;
  std::string path = manager.dir() + "/handed.sock";
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(bindTo(listener.get(), path));
  ASSERT_EQ(listen(listener.get(), 16), 0);
  int handed = listener.get();
  std::string notify = "@ipcpoke-manager-test-" + std::to_string(getpid());
  ASSERT_TRUE(manager.start(
      {"--socket", manager.socketPath()},
      [handed] {
        dup2(handed, 3);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", "1", 1);
      },
      notify));
  EXPECT_FALSE(pathExists(manager.socketPath()));
  Peer service(path);
  Peer client(path);
  ASSERT_EQ(service.registerName(u"handed"), OK);
  EXPECT_EQ(client.lookup(u"handed"), OK);
  EXPECT_EQ(manager.stop(), 0);
  EXPECT_TRUE(pathExists(path));
}

// Out of descriptors, the manager frees its reserve to accept and close a waiting peer; it
// once closed that peer only after trying to take the reserve back, lost it, and paused.
TEST(ManagerStartTest, ReserveDescriptorIsRetakenAfterRefusingAPeer) {
  ManagerProcess manager;
  ASSERT_TRUE(manager.start({"--socket", manager.socketPath(), "--verbose"}, [] {
    rlimit tight{MIN_DESCRIPTOR_BUDGET, MIN_DESCRIPTOR_BUDGET};
    setrlimit(RLIMIT_NOFILE, &tight);
  }));
  std::vector<std::unique_ptr<Peer>> peers;
  for (size_t i = 0; i < 2 * MIN_DESCRIPTOR_BUDGET; ++i) peers.push_back(std::make_unique<Peer>(manager.socketPath()));
  int served = 0;
  for (auto& peer : peers) {
    if (peer->lookup(u"x") == NAME_NOT_FOUND) ++served;
  }
  EXPECT_GT(served, 0);
  EXPECT_LT(size_t(served), 2 * MIN_DESCRIPTOR_BUDGET);
  peers.clear();
  EXPECT_TRUE(servedEventually(manager.socketPath()));
  EXPECT_EQ(manager.stop(), 0);
  std::string log = manager.log();
  EXPECT_NE(log.find("refused a connection: out of descriptors"), std::string::npos);
  EXPECT_EQ(log.find("not accepting connections"), std::string::npos) << log;
}

// Out of descriptors, a lookup of a live name cannot get its socket pair: it is answered
// LIMIT_REACHED, the registration stays, and the lookup succeeds once descriptors are free.
TEST(ManagerStartTest, ALookupWhileOutOfDescriptorsIsLimitReached) {
  ManagerProcess manager;
  ASSERT_TRUE(manager.start({"--socket", manager.socketPath(), "--verbose"}, [] {
    rlimit tight{MIN_DESCRIPTOR_BUDGET, MIN_DESCRIPTOR_BUDGET};
    setrlimit(RLIMIT_NOFILE, &tight);
  }));
  Peer service(manager.socketPath());
  ASSERT_EQ(service.registerName(u"full"), OK);
  Peer client(manager.socketPath());
  ASSERT_EQ(client.lookup(u"absent"), NAME_NOT_FOUND);
  // Peers until the manager refuses one: its descriptor table is then full.
  std::vector<std::unique_ptr<Peer>> fillers;
  for (size_t i = 0; i < 2 * MIN_DESCRIPTOR_BUDGET; ++i) {
    auto filler = std::make_unique<Peer>(manager.socketPath());
    if (filler->lookup(u"absent") != NAME_NOT_FOUND) break;
    fillers.push_back(std::move(filler));
  }
  ASSERT_LT(fillers.size(), 2 * MIN_DESCRIPTOR_BUDGET);
  EXPECT_EQ(client.lookup(u"full"), LIMIT_REACHED);
  fillers.clear();
  status_t status = LIMIT_REACHED;
  // The freed descriptors come back as the manager sees the fillers close, asynchronously.
  for (int64_t deadline = monotonicMs() + WAIT_MS;
       status == LIMIT_REACHED && monotonicMs() < deadline;) {
    status = client.lookup(u"full");
    if (status == LIMIT_REACHED) usleep(1000);
  }
  EXPECT_EQ(status, OK);
  EXPECT_EQ(manager.stop(), 0);
  // The limit reached is logged, as every limit is.
  EXPECT_NE(manager.log().find("ipcpoke-manager: refused a lookup of full for uid " +
                               std::to_string(geteuid()) + " pid " + std::to_string(getpid())),
            std::string::npos)
      << manager.log();
}

// Below its least descriptor budget the manager cannot keep the half reserved for root and the
// registering services, so it says so in one line and does not start.
TEST(ManagerStartTest, RefusesToStartBelowItsLeastDescriptorBudget) {
  for (rlim_t limit : {rlim_t(MIN_DESCRIPTOR_BUDGET - 1), rlim_t(16)}) {
    SCOPED_TRACE(limit);
    ScratchDirectory dir("ipcpoke-budget");
    ExitResult result = runManagerToExit({"--socket", dir.path() + "/manager.sock"}, [limit] {
      rlimit low{limit, limit};
      setrlimit(RLIMIT_NOFILE, &low);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "ipcpoke-manager: a descriptor limit of " + std::to_string(limit) +
                              " is too low: the manager needs at least " +
                              std::to_string(MIN_DESCRIPTOR_BUDGET) +
                              " to keep room for root and registering services\n");
    EXPECT_FALSE(pathExists(dir.path() + "/manager.sock"));
  }
}

TEST(ManagerCommandLineTest, AnswersItsOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outStart;
    std::string errStart;
  };
  ScratchDirectory dir;
  const std::string SOCKET = "--socket=" + dir.path() + "/manager.sock";
  const std::string MISSING = dir.path() + "/missing";
  const std::string TIMEOUT =
      "ipcpoke-manager: option '--activation-timeout' takes seconds above 0 and at most 3600, ";
  const std::string NOT_STARTED =
      "ipcpoke-manager: not started: the policy and activation files have errors\n";
  const Case cases[] = {
      {{"--version"}, 0, "ipcpoke-manager " IPCPOKE_VERSION "\n", ""},
      {{"--help"}, 0, "Usage: ipcpoke-manager", ""},
      {{"-h"}, 0, "Usage: ipcpoke-manager", ""},
      {{"--activation-timeout", "0"}, 2, "", TIMEOUT + "not '0'\nTry "},
      {{"--activation-timeout=3601"}, 2, "", TIMEOUT + "not '3601'\nTry "},
      {{"--activation-timeout="}, 2, "", TIMEOUT + "not ''\nTry "},
      {{"--service-dir"}, 2, "", "ipcpoke-manager: option '--service-dir' needs a DIR\n"},
      {{"--all-users=yes"}, 2, "", "ipcpoke-manager: unknown option '--all-users=yes'\n"},
      // A directory named on the command line must exist; the = form names one as well.
      {{SOCKET, "--policy-dir=" + MISSING},
       1,
       "",
       "ipcpoke-manager: " + MISSING + ": no such directory\n" + NOT_STARTED},
      {{SOCKET, "--activation-timeout=0.5", "--service-dir", MISSING},
       1,
       "",
       "ipcpoke-manager: " + MISSING + ": no such directory\n" + NOT_STARTED},
      {{SOCKET, "--service-dir=" + MISSING},
       1,
       "",
       "ipcpoke-manager: " + MISSING + ": no such directory\n" + NOT_STARTED},
  };
  for (const Case& c : cases) {
    ExitResult result = runManagerToExit(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.out.substr(0, c.outStart.size()), c.outStart) << c.args[0];
    EXPECT_EQ(result.err.substr(0, c.errStart.size()), c.errStart) << c.args[0];
    if (c.outStart.empty()) {
      EXPECT_EQ(result.out, "") << c.args[0];
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(result.err, "") << c.args[0];
    }
  }
}

}  // namespace
}  // namespace ipcpoke

namespace ipcpoke {
namespace {

// Refusals and drops are logged without --verbose, registrations only with it; under the journal
// each line starts with its syslog priority, and a JOURNAL_STREAM that is not standard error
// (inherited, then redirected) adds none.
TEST(ManagerLogTest, WarnsByDefaultAndTellsTheJournalThePriority) {
  struct Case {
    const char* what;
    bool verbose;
    bool journal;
    std::string expected;
  };
  const std::string REFUSED =
      "ipcpoke-manager: refused to register taken for uid " + std::to_string(geteuid()) + " pid ";
  const Case cases[] = {
      {"default", false, false, REFUSED},
      {"journal", false, true, "<4>" + REFUSED},
      {"verbose journal", true, true, "<6>ipcpoke-manager: listening on "},
  };
  for (const Case& c : cases) {
    ManagerProcess manager;
    std::vector<std::string> args = {"--socket", manager.socketPath()};
    if (c.verbose) args.push_back("--verbose");
    bool journal = c.journal;
    ASSERT_TRUE(manager.start(args, [journal] {
      struct stat info;
      fstat(STDERR_FILENO, &info);
      // A stream of another file when not under the journal: it must be ignored.
      std::string stream = std::to_string(info.st_dev) + ":" +
                           std::to_string(journal ? info.st_ino : info.st_ino + 1);
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    })) << c.what;
    Peer first(manager.socketPath());
    Peer second(manager.socketPath());
    ASSERT_EQ(first.registerName(u"taken"), OK);
    ASSERT_EQ(second.registerName(u"taken"), ALREADY_EXISTS);
    first.close();
    second.close();
    EXPECT_EQ(manager.stop(), 0);
    std::string log = manager.log();
    EXPECT_EQ(log.rfind(c.expected, 0), 0u) << c.what << ":\n" << log;
    EXPECT_EQ(log.find("registered taken") != std::string::npos, c.verbose) << c.what << log;
    if (c.verbose) {
      // A registration's line names the registrant as the kernel gave it.
      EXPECT_NE(log.find("<6>ipcpoke-manager: registered taken for uid " +
                         std::to_string(geteuid()) + " pid " + std::to_string(getpid())),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("<4>" + REFUSED), std::string::npos) << log;
      // A clean stop is news, not an error.
      const std::string stopped = "<6>ipcpoke-manager: stopped\n";
      EXPECT_TRUE(log.size() >= stopped.size() &&
                  log.compare(log.size() - stopped.size(), stopped.size(), stopped) == 0)
          << log;
    } else {
      // Nothing else: the start, the registration and the closes are for --verbose.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ":\n" << log;
    }
  }
}

}  // namespace
}  // namespace ipcpoke
