// How a host's pool shares its workers out, in-process: calls held at a gate show which of them a
// worker took, without timing anything.
#include "service/call_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "service/pending_call.h"

namespace ipcpoke::host {
namespace {

constexpr auto EVENTUALLY = std::chrono::seconds(10);
constexpr uid_t OWN_UID = 1000;

// Records the code of every call as it starts and holds it until the gate opens.
class GateService : public Service {
 public:
  GateService() : Service(String16("test.IGate")) {}

  status_t onTransact(uint32_t code, const Parcel&, Parcel*, uint32_t) override {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.push_back(code);
    ++inside_;
    mostInside_ = std::max(mostInside_, inside_);
    changed_.notify_all();
    changed_.wait_for(lock, EVENTUALLY, [&] { return open_; });
    --inside_;
    return OK;
  }

  // Waits until `count` calls have started; answers their codes in starting order.
  std::vector<uint32_t> awaitStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, EVENTUALLY, [&] { return started_.size() >= count; });
    return started_;
  }

  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  int mostInside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostInside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint32_t> started_;
  int inside_ = 0;
  int mostInside_ = 0;
  bool open_ = false;
};

CallJob jobFor(const sp<Service>& service, uint32_t code) {
  CallJob job;
  job.call = std::make_shared<PendingCall>();
  job.service = service;
  job.code = code;
  return job;
}

TEST(CallPoolTest, AUidWithoutReservedRoomLeavesOneWorkerToOthers) {
  sp<GateService> gate(new GateService());
  {
    CallPool pool(3, OWN_UID);
    EXPECT_EQ(pool.shareOf(5000), 2u);
    EXPECT_EQ(pool.shareOf(0), 3u);
    EXPECT_EQ(pool.shareOf(OWN_UID), 3u);
    // Four connections of uid 5000 first, then one of uid 6000: 5000 gets two workers, and the
    // third goes to 6000 although 5000's calls came first.
    for (uint32_t code = 1; code <= 4; ++code)
      pool.submit(pool.makeStrand(5000), jobFor(gate, code));
    pool.submit(pool.makeStrand(6000), jobFor(gate, 60));
    std::vector<uint32_t> started = gate->awaitStarted(3);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(std::count(started.begin(), started.end(), 60u), 1);
    gate->open();
    EXPECT_EQ(gate->awaitStarted(5).size(), 5u);
  }
}

TEST(CallPoolTest, OneConnectionsCallsNeverOverlapWhileReservedUidsTakeEveryWorker) {
  sp<GateService> gate(new GateService());
  {
    CallPool pool(2, OWN_UID);
    std::shared_ptr<CallPool::Strand> one = pool.makeStrand(0);
    pool.submit(one, jobFor(gate, 1));
    pool.submit(one, jobFor(gate, 2));
    pool.submit(pool.makeStrand(OWN_UID), jobFor(gate, 3));
    // Both workers are busy, one with the strand's first call, one with the other connection's:
    // the strand's second call waits for its first.
    std::vector<uint32_t> started = gate->awaitStarted(2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(std::count(started.begin(), started.end(), 2u), 0);
    EXPECT_EQ(gate->mostInside(), 2);
    gate->open();
    started = gate->awaitStarted(3);
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started.back(), 2u);
  }
}

TEST(CallPoolTest, ACancelledConnectionsWaitingCallsNeverRun) {
  sp<GateService> gate(new GateService());
  {
    CallPool pool(2, OWN_UID);
    std::shared_ptr<CallPool::Strand> leaving = pool.makeStrand(5000);
    pool.submit(leaving, jobFor(gate, 1));
    pool.submit(leaving, jobFor(gate, 2));
    ASSERT_EQ(gate->awaitStarted(1).size(), 1u);
    pool.cancel(leaving);
    pool.submit(pool.makeStrand(5000), jobFor(gate, 3));
    gate->open();
    std::vector<uint32_t> started = gate->awaitStarted(2);
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[1], 3u);
  }
  // The pool is gone and joined its workers: nothing else ran.
  EXPECT_EQ(gate->awaitStarted(2).size(), 2u);
}

}  // namespace
}  // namespace ipcpoke::host
