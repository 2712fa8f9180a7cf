// The host's stall clocks on a clock the test moves: a client that sends nothing, and one that
// holds half a request, are dropped when the host's clock reaches the peer time-out after their
// clocks began, and not a millisecond before, without the test waiting the time-out out.
//
// The host runs in this process on a thread of its own, made with HostLimits and a FakePeerClock,
// against the manager's real event loop on another. The host reads the clock only when something
// wakes it, so after every move the test makes two round trips on a client that talks: the second
// is served after the host has looked at its clocks at least once with the time just set.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/reply_handle.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "service/host_state.h"
#include "support/fake_peer_clock.h"
#include "support/frame_bytes.h"
#include "support/in_process_manager.h"
#include "support/raw_peer.h"
#include "transport/monotonic_clock.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace {

using support::closedWithoutAnswer;
using support::connectToManager;
using support::frameHeaderOf;
using support::lookUpRaw;
using support::sendWithDescriptors;
using support::serviceAnswers;

constexpr int64_t TIMEOUT_MS = host::DEFAULT_PEER_TIMEOUT_MS;
// Only turns a wait that never ends into a failure.
constexpr int64_t EVENTUALLY_MS = 20000;

// Code DEFER is answered later (when the host stops); code BIG with REPLY_WORDS words; any other
// at once with nothing.
constexpr uint32_t DEFER = 1;
constexpr uint32_t BIG = 2;
constexpr int REPLY_WORDS = 64 * 1024;

class Answering : public Service {
 public:
  Answering() : Service(String16("test.IStalled")) {}
  status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t) override {
    if (code == DEFER) held_.push_back(deferReply());
    for (int i = 0; code == BIG && i < REPLY_WORDS; ++i) reply->writeInt32(i);
    return OK;
  }

 private:
  std::vector<ReplyHandle> held_;  // the loop thread's alone
};

// A host of "stalled" on `clock`, serving on its own thread until the end of the scope.
class ThreadHost {
 public:
  ThreadHost(const std::string& managerSocket, const PeerClock& clock,
             const host::HostLimits& limits = host::HostLimits())
      : state_(limits, clock) {
    setenv(MANAGER_SOCKET_ENV, managerSocket.c_str(), 1);
    Vector<String16> names;
    names.add(String16("stalled"));
    registered_ = state_.registerBatch(names, sp<Service>(new Answering()), nullptr);
    if (registered_ == OK) thread_ = std::thread([this] { state_.run(); });
  }
  ~ThreadHost() {
    state_.requestStop();
    if (thread_.joinable()) thread_.join();
    unsetenv(MANAGER_SOCKET_ENV);
  }
  status_t registered() const { return registered_; }

 private:
  host::HostState state_;
  status_t registered_ = NOT_CONNECTED;
  std::thread thread_;
};

// Whether the host still keeps `fd`: it has neither closed it nor sent anything on it.
bool kept(int fd) {
  pollfd ready = {fd, POLLIN, 0};
  return poll(&ready, 1, 0) == 0;
}

// Whether the host has read everything sent on `fd`.
bool readByHost(int fd) {
  int unread = 0;
  for (int64_t deadline = monotonicMs() + EVENTUALLY_MS; monotonicMs() < deadline;) {
    if (ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) return true;
    pollfd none = {-1, 0, 0};
    poll(&none, 0, 1);
  }
  return false;
}

TEST(ClientTableTest, ASilentClientAndAHalfSentRequestAreDroppedWhenTheClockPassesTheTimeOut) {
  support::InProcessManager manager;
  ASSERT_TRUE(manager.running());
  support::FakePeerClock clock;
  const int64_t start = clock.nowMs();
  ThreadHost host(manager.socketPath(), clock);
  ASSERT_EQ(host.registered(), OK);
  UniqueFd lookups = connectToManager(manager.socketPath());
  ASSERT_TRUE(lookups.valid());

  // The host takes CONNECT frames in the order of the lookups: once the talker's call is
  // answered, the silent client was taken before it, its clock begun at `start`.
  UniqueFd silent = lookUpRaw(lookups.get(), u"stalled");
  UniqueFd talker = lookUpRaw(lookups.get(), u"stalled");
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(talker.valid());
  ASSERT_TRUE(serviceAnswers(talker.get()));

  // A third of the way on, a client calls once and then sends a header without its payload.
  const int64_t halfSentAt = start + TIMEOUT_MS / 3;
  clock.advance(halfSentAt - start);
  UniqueFd halfSent = lookUpRaw(lookups.get(), u"stalled");
  ASSERT_TRUE(halfSent.valid());
  ASSERT_TRUE(serviceAnswers(halfSent.get()));
  ASSERT_TRUE(sendWithDescriptors(halfSent.get(), frameHeaderOf(FRAME_TRANSACTION, 64), -1, 0));
  ASSERT_TRUE(readByHost(halfSent.get()));
  // Served after the host took the header, which it did on the same turn as it read it.
  ASSERT_TRUE(serviceAnswers(talker.get()));

  const struct {
    int64_t at;
    bool silentKept;
    bool halfSentKept;
  } steps[] = {
      {start + TIMEOUT_MS - 1, true, true},
      {start + TIMEOUT_MS, false, true},
      {halfSentAt + TIMEOUT_MS - 1, false, true},
      {halfSentAt + TIMEOUT_MS, false, false},
  };
  bool silentOpen = true;
  bool halfSentOpen = true;
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at - start) + " ms");
    clock.advance(step.at - clock.nowMs());
    ASSERT_TRUE(serviceAnswers(talker.get()));
    ASSERT_TRUE(serviceAnswers(talker.get()));
    if (silentOpen) {
      EXPECT_EQ(kept(silent.get()), step.silentKept);
      if (!step.silentKept) {
        EXPECT_TRUE(closedWithoutAnswer(silent.get()));
      }
      silentOpen = step.silentKept;
    }
    if (halfSentOpen) {
      EXPECT_EQ(kept(halfSent.get()), step.halfSentKept);
      if (!step.halfSentKept) {
        EXPECT_TRUE(closedWithoutAnswer(halfSent.get()));
      }
      halfSentOpen = step.halfSentKept;
    }
  }
}

// Replies ready behind one not given yet waited charged to no one, so a client of a charged uid
// could make the host hold up to 255 replies of up to a megabyte each, far past its uid's bound.
// They now count as its buffers do: past the bound the client is dropped.
TEST(ClientTableTest, RegressionRepliesWaitingBehindADeferredOneCountForTheClientsUid) {
  support::InProcessManager manager;
  ASSERT_TRUE(manager.running());
  host::HostLimits limits;
  limits.bytesPerUid = 1 << 20;
  ThreadHost host(manager.socketPath(), monotonicPeerClock(), limits);
  ASSERT_EQ(host.registered(), OK);
  UniqueFd lookups = manager.connectAs(61001);
  ASSERT_TRUE(lookups.valid());
  UniqueFd client = lookUpRaw(lookups.get(), u"stalled");
  ASSERT_TRUE(client.valid());
  // Eight replies of 256 KiB behind a deferred one: twice the uid's bound; the requests are
  // small.
  std::vector<uint8_t> requests = support::frameOf(FRAME_TRANSACTION, DEFER);
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> big = support::frameOf(FRAME_TRANSACTION, BIG);
    requests.insert(requests.end(), big.begin(), big.end());
  }
  ASSERT_TRUE(sendWithDescriptors(client.get(), requests, -1, 0));
  EXPECT_TRUE(closedWithoutAnswer(client.get()));
}

}  // namespace
}  // namespace ipcpoke
