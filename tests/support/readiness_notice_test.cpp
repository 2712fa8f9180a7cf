// The readiness wait against real child processes that send what a daemon might.
#include "support/readiness_notice.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace ipcpoke::support {
namespace {

// A child that sends `notices` to `name`, one datagram each, then exits or, when `stays`, waits
// to be killed.
pid_t startNotifier(const std::string& name, const std::vector<std::string>& notices,
                    bool stays) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const socklen_t length =
      socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  for (const std::string& notice : notices) {
    sendto(fd, notice.data(), notice.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
  }
  if (stays) pause();
  _exit(0);
}

TEST(ReadinessNoticeTest, ReadyOnlyOnAWholeReadyAssignment) {
  struct Case {
    const char* what;
    std::vector<std::string> notices;
    bool stays;
    Readiness expected;
  };
  const Case cases[] = {
      {"READY=1 alone", {"READY=1"}, true, Readiness::READY},
      {"among other assignments", {"STATUS=listening\nREADY=1\nMAINPID=1"}, true, Readiness::READY},
      {"after a notice without it", {"STATUS=starting", "READY=1"}, true, Readiness::READY},
      {"ready, then ended", {"READY=1"}, false, Readiness::READY},
      {"a longer value is not ready", {"READY=10"}, false, Readiness::ENDED},
      {"nor is another name", {"NOTREADY=1\nREADY=0"}, false, Readiness::ENDED},
      {"ended silent", {}, false, Readiness::ENDED},
  };
  ScratchDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  int start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both kinds of name a daemon may be given; each start has a socket of its own.
    const std::string name = start % 2 == 0
                                 ? dir.path() + "/notify-" + std::to_string(start)
                                 : "@ipcpoke-readiness-test-" + std::to_string(getpid()) + "-" +
                                       std::to_string(start);
    ++start;
    ReadinessNotice notice(name);
    ASSERT_TRUE(notice.valid());
    pid_t child = startNotifier(name, c.notices, c.stays);
    ASSERT_GT(child, 0);
    int ended = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(ended, 0);
    // Generous: every case ends by what the child does, not by the time-out.
    EXPECT_EQ(notice.await(ended, 20000), c.expected);
    close(ended);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}

TEST(ReadinessNoticeTest, ASocketPerStartAndNoneLeftBehind) {
  ScratchDirectory dir;
  const std::string name = dir.path() + "/notify";
  {
    ReadinessNotice first(name);
    ASSERT_TRUE(first.valid());
    // A name in use cannot be taken by a second start, so no notice reaches the wrong wait.
    EXPECT_FALSE(ReadinessNotice(name).valid());
  }
  EXPECT_NE(access(name.c_str(), F_OK), 0);
  EXPECT_TRUE(ReadinessNotice(name).valid());
  EXPECT_FALSE(ReadinessNotice(std::string(200, 'n')).valid());
}

}  // namespace
}  // namespace ipcpoke::support
