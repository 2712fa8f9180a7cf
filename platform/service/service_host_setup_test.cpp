// A service host that cannot set itself up says why with a status that has a name.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

class IdleService : public Service {
 public:
  IdleService() : Service(String16(u"test.IIdle")) {}
  status_t onTransact(uint32_t, const Parcel&, Parcel*, uint32_t) override { return OK; }
};

// Out of descriptors, the host once returned -EMFILE from addService(), which no caller could
// name ("UNKNOWN_STATUS (-24)").
TEST(ServiceHostSetupTest, RegressionOutOfDescriptorsIsLimitReachedNotARawErrno) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own (a pipe to check memory "
                  "before each new type is verified), which a process with none free lacks";
#endif
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Made before the descriptors run out: UBSan's check of a new object's type needs a pipe of
    // its own, and with no descriptor left reports the object as not of its type.
    sp<Service> service(new IdleService());
    String16 name(u"unreachable");
    // The host raises its soft limit to the hard one, so both go down, then every slot is taken.
    rlimit tight{32, 32};
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) _exit(100);
    while (dup(0) >= 0) {
    }
    ServiceHost host;
    status_t status = host.addService(name, service);
    if (status == LIMIT_REACHED) _exit(0);
    std::fprintf(stderr, "addService: %s\n", statusToString(status).c_str());
    _exit(1);
  }
  int waitStatus = 0;
  ASSERT_EQ(waitpid(child, &waitStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(waitStatus));
  EXPECT_EQ(WEXITSTATUS(waitStatus), 0);
}

}  // namespace
}  // namespace ipcpoke
