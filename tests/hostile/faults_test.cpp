// Faults of the processes around a call: a caller or a service killed while the call is under
// way, a manager or a service process that stops answering altogether, and a manager that crashes
// and comes back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/private_system.h"
#include "harness/request_values.h"
#include "harness/tool_case.h"
#include "support/raw_peer.h"
#include "ipcpoke/ibinder.h"
#include "support/process_figures.h"
#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::hostile {
namespace {

using namespace ::ipcpoke::support;

using harness::ChildProcess;
using harness::PrivateSystem;
using harness::ProcessResult;

// The README and the service-manager header promise this default to every caller.
static_assert(DEFAULT_TIMEOUT_MS == 25000);

// Short enough to keep the suite quick where a time-out is the expected outcome.
const std::string SHORT_TIMEOUT = "IPCPOKE_TIMEOUT_MS=200";

// A system with the counting service "counter", whose HOLD calls wait on a FIFO in the system's
// directory.
class HeldCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = system_.directory() + "/hold";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    ASSERT_TRUE(system_.startManager());
    ASSERT_TRUE(system_.startService(IPCPOKE_COUNTER_BINARY, {"counter", fifo_}, {"counter"}));
    lookups_ = connectToManager(system_.socketPath());
    ASSERT_TRUE(lookups_.valid());
  }

  // Starts `ipcpoke call counter 3 ...` and answers once the service is inside the call, with the
  // FIFO end that lets it finish (by a byte) or keeps it waiting (while open).
  UniqueFd startHeldCall(std::unique_ptr<ChildProcess>* caller) {
    harness::SpawnRequest request;
    request.path = harness::toolBinary();
    request.name = "ipcpoke";
    request.args = {"call", "counter", "3", "i32", "1"};
    request.env = system_.environment();
    std::string error;
    *caller = ChildProcess::start(request, &error);
    EXPECT_NE(*caller, nullptr) << error;
    if (*caller == nullptr) return UniqueFd();
    // Opening the writing end succeeds only once the service has opened the reading end.
    for (int64_t deadline = monotonicMs() + harness::STARTUP_DEADLINE_MS;
         monotonicMs() < deadline;) {
      UniqueFd end(open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (end.valid()) return end;
      EXPECT_EQ(errno, ENXIO);
      usleep(2000);
    }
    ADD_FAILURE() << "the call never reached the service";
    return UniqueFd();
  }

  UniqueFd answeringService() { return answeringServiceConnection(lookups_.get(), u"counter"); }

  PrivateSystem system_;
  std::string fifo_;
  UniqueFd lookups_;
};

TEST_F(HeldCallTest, ACallerKilledMidCallCostsTheServiceNothing) {
  const pid_t service = system_.service(0)->pid();
  const QuietProbe probe = [this] { return answeringService(); };
  const ProcessFigures before = quietFiguresOf(service, probe);
  ASSERT_NE(before.descriptors, 0u);

  std::unique_ptr<ChildProcess> caller;
  UniqueFd release = startHeldCall(&caller);
  ASSERT_TRUE(release.valid());
  ProcessResult killed = caller->stop(SIGKILL, harness::RUN_DEADLINE_MS);
  EXPECT_EQ(killed.signal, SIGKILL) << killed.describe();
  // The service finishes the call and answers a caller that is gone.
  ASSERT_EQ(write(release.get(), "x", 1), 1);
  release.reset();

  // It goes on serving: the held call was the one request before this count.
  harness::expectToolCases(
      system_, {{{"call", "counter", "2"}, harness::resultLine(harness::int32Reply(1)), "", 0},
                {{"list"}, "Found 1 services:\n0\tcounter: [hostile.ICounter]\n", "", 0}});
  const ProcessFigures after = settledFiguresOf(service, before.descriptors, probe);
  EXPECT_EQ(after.descriptors, before.descriptors);
  std::cout << "service process across a caller killed mid-call: " << describeChange(before, after)
            << std::endl;
}

TEST_F(HeldCallTest, AServiceKilledMidCallFailsItsCallerWithDeadObject) {
  std::unique_ptr<ChildProcess> caller;
  // Held open until the service is gone, so the call cannot end any other way.
  UniqueFd hold = startHeldCall(&caller);
  ASSERT_TRUE(hold.valid());
  system_.service(0)->stop(SIGKILL, harness::RUN_DEADLINE_MS);
  // The caller runs with the default time-out: a dead peer must not be waited out.
  ProcessResult got = caller->finish(harness::RUN_DEADLINE_MS);
  EXPECT_EQ(got.out, "Result: Parcel()\n");
  EXPECT_EQ(got.err, "ipcpoke: Transaction failed: DEAD_OBJECT (-32)\n");
  EXPECT_TRUE(got.exited) << got.describe();
  EXPECT_EQ(got.status, 10);
}

// A process that is stopped (SIGSTOP, as under a debugger) keeps its sockets open and answers
// nothing; every command still ends, after the time-out, with what it could learn. A silent
// manager is reported as lost, never taken for one without services.
TEST(FaultsTest, StoppedPeersHoldUpNoCommandForever) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady"}));
  struct Case {
    const char* what;
    bool stopManager;  // otherwise the service process is stopped
    std::vector<harness::ToolCase> runs;
  };
  const Case cases[] = {
      {"stopped manager",
       true,
       {{{"list"}, "", "ipcpoke: Lost the service manager: TIMED_OUT (-110)\n", 20},
        {{"check", "steady"}, "", "ipcpoke: Lost the service manager: TIMED_OUT (-110)\n", 20},
        {{"call", "steady", "1"}, "", "ipcpoke: Lost the service manager: TIMED_OUT (-110)\n",
         20}}},
      {"stopped service process",
       false,
       {{{"list"}, "Found 1 services:\n0\tsteady: []\n", "", 0},
        {{"check", "steady"}, "Service steady: found\n", "", 0},
        {{"call", "steady", "1"}, "", "ipcpoke: Service steady does not exist\n", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t stopped = c.stopManager ? system.manager()->pid() : system.service(0)->pid();
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    harness::expectToolCases(system, c.runs, {SHORT_TIMEOUT});
    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    harness::expectToolCases(system,
                             {{{"list"}, "Found 1 services:\n0\tsteady: [t.ISteady]\n", "", 0},
                              {{"call", "steady", "1"},
                               harness::resultLine(harness::requestOf(u"t.ISteady", {})),
                               "",
                               0}});
  }
}

TEST(FaultsTest, ServicesRegisterAgainSoonAfterTheManagerCrashes) {
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startFixture({"steady=t.ISteady", "other=t.IOther"}));
  // A process with a thousand names more has them all back as quickly.
  ASSERT_TRUE(system.startDemo({"--extra", "1000"}, {"echo", "adder", "whoami", "echo-999"}));
  const std::vector<std::string> names = {"steady", "other",  "echo",    "adder",
                                          "whoami", "echo-0", "echo-999"};

  ProcessResult crashed = system.stopManager(SIGKILL);
  ASSERT_EQ(crashed.signal, SIGKILL) << crashed.describe();
  ASSERT_TRUE(system.startManager());
  const int64_t listening = monotonicMs();
  // One request, answered when the last of the names is back.
  ASSERT_TRUE(system.waitForNames(names));
  const int64_t backMs = monotonicMs() - listening;
  std::cout << "1,006 names registered again " << backMs
            << " ms after the new manager started listening" << std::endl;
  ::testing::Test::RecordProperty("names back after restart (ms)", std::to_string(backMs));
  ProcessResult listed = system.runTool({"list"});
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "Found 1006 services:");
  EXPECT_EQ(listed.status, 0);
}

}  // namespace
}  // namespace ipcpoke::hostile
