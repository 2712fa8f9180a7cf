// A uid that keeps calls running cannot take every worker of a host from another uid: the demo
// with two workers, an attacker uid with three sleeper calls a minute long, and a bystander uid
// whose echo must still be answered long before any of them ends.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/child_process.h"
#include "harness/private_system.h"
#include "ipcpoke/parcel.h"
#include "support/process_figures.h"
#include "support/process_state.h"
#include "support/raw_peer.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke::hostile {
namespace {

using harness::ChildProcess;
using harness::PrivateSystem;

const char* const SETPRIV = "/usr/bin/setpriv";
constexpr uid_t ATTACKER = 65534;
constexpr uid_t BYSTANDER = 65533;
constexpr int ATTACKS = 3;
// Far longer than the bystander's time-out, so a call that waited for a sleeper fails.
const char* const SLEEP_MS = "60000";
const char* const BYSTANDER_TIMEOUT = "IPCPOKE_TIMEOUT_MS=20000";
constexpr int64_t EVENTUALLY_MS = 10000;

std::vector<std::string> asUser(uid_t uid, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups",
                                  harness::toolBinary()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

TEST(WorkerShareTest, AUidWithCallsRunningLeavesAWorkerForAnother) {
  if (geteuid() != 0 || access(SETPRIV, X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to call as other uids";
  }
  PrivateSystem system;
  ASSERT_EQ(chmod(system.directory().c_str(), 0755), 0);
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startDemo({"--threads", "2"}, {"echo", "sleeper"}));
  if (system.runProgram(SETPRIV, asUser(BYSTANDER, {"-h"})).status != 0) {
    GTEST_SKIP() << "the build directory is not reachable for another user";
  }
  pid_t demo = system.service(0)->pid();
  size_t baseline = support::figuresOf(demo).descriptors;

  std::vector<std::unique_ptr<ChildProcess>> attackers;
  for (int i = 0; i < ATTACKS; ++i) {
    harness::SpawnRequest request;
    request.path = SETPRIV;
    request.args = asUser(ATTACKER, {"call", "sleeper", "1", "i32", SLEEP_MS});
    request.env = system.environment();
    std::string error;
    attackers.push_back(ChildProcess::start(request, &error));
    ASSERT_NE(attackers.back(), nullptr) << error;
  }
  // Every attacker's connection has reached the demo; each sends its call as soon as it has it.
  int64_t until = monotonicMs() + EVENTUALLY_MS;
  while (support::figuresOf(demo).descriptors < baseline + ATTACKS && monotonicMs() < until) {
    usleep(10000);
  }
  ASSERT_GE(support::figuresOf(demo).descriptors, baseline + ATTACKS);
  // A connection that has reached the demo is not yet a call holding a worker: each attacker is
  // idle once it has sent its call and waits for the answer, and the demo once the calls sleep
  // in its workers. Without this the bystander could be served before any call took a worker.
  for (const std::unique_ptr<ChildProcess>& attacker : attackers) {
    ASSERT_TRUE(support::waitUntilIdle(attacker->pid(), "ipcpoke"));
  }
  ASSERT_TRUE(support::waitUntilIdle(demo));

  harness::ProcessResult echo = system.runProgram(
      SETPRIV, asUser(BYSTANDER, {"call", "echo", "1", "i32", "5"}), {BYSTANDER_TIMEOUT});
  EXPECT_EQ(echo.status, 0) << echo.describe() << echo.err;
  for (const std::unique_ptr<ChildProcess>& attacker : attackers) EXPECT_TRUE(attacker->running());
}


// Requests a client pipelined behind 256 unanswered calls of its connection once counted as a
// request held half sent, so that one call slower than the peer time-out had the host drop the
// client, every whole request with it. Here the first of 300 requests sleeps three times the
// demo's peer time-out, and every request is still answered, in order.
TEST(WorkerShareTest, PipelinedRequestsBehindASlowCallAreNotTakenForAHalfSentOne) {
  constexpr int REQUESTS = 300;
  constexpr int32_t SLOW_MS = 1500;
  // The others sleep 0 or 1 ms, so the order of the answers shows.
  auto sleepOf = [&](int i) { return i == 0 ? SLOW_MS : int32_t(i % 2); };
  PrivateSystem system;
  ASSERT_TRUE(system.startManager());
  ASSERT_TRUE(system.startService(
      "/usr/bin/env", {"IPCPOKE_PEER_TIMEOUT_MS=500", harness::demoBinary(), "--threads", "2"},
      {"echo", "sleeper"}));
  UniqueFd manager = support::connectToManager(system.socketPath());
  ASSERT_TRUE(manager.valid());
  UniqueFd service = support::lookUpRaw(manager.get(), u"sleeper");
  ASSERT_TRUE(service.valid());
  std::vector<uint8_t> requests;
  for (int i = 0; i < REQUESTS; ++i) {
    Parcel data;
    data.writeInterfaceToken(String16("demo.ISleep"));
    data.writeInt32(sleepOf(i));
    std::vector<uint8_t> payload(data.data(), data.data() + data.dataSize());
    std::vector<uint8_t> frame = support::frameOf(FRAME_TRANSACTION, 1, payload);
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(support::sendWithDescriptors(service.get(), requests, -1, 0));
  support::FrameReader replies(service.get(), FrameRole::CLIENT);
  for (int i = 0; i < REQUESTS; ++i) {
    Frame reply;
    ASSERT_EQ(replies.next(&reply), OK) << "reply " << i;
    ASSERT_EQ(reply.header.kind, FRAME_REPLY) << i;
    ASSERT_EQ(reply.header.arg, uint32_t(OK)) << i;
    Parcel answered;
    ASSERT_EQ(answered.setData(reply.payload.data(), reply.payload.size()), OK);
    int32_t slept = -1;
    ASSERT_EQ(answered.readInt32(&slept), OK);
    EXPECT_EQ(slept, sleepOf(i));
  }
}

}  // namespace
}  // namespace ipcpoke::hostile
