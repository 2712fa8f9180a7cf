// Calls served at once and answered later, and clients told when a service goes, against the real
// manager daemon and hosts in forked children (as in service_host_test.cpp).
//
// Nothing here is timed: calls that must run at the same time meet at a barrier that only opens
// when they do, and every wait is bounded by EVENTUALLY_MS so a fault fails instead of hanging.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/reply_handle.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "service/host_process_test.h"
#include "support/manager_process.h"
#include "support/process_figures.h"
#include "transport/frame_writer.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/frame.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

constexpr int EVENTUALLY_MS = 10000;

enum LabCode : uint32_t {
  CODE_ECHO = 1,
  CODE_SLEEP = 2,          // int32 ms, int32 tag: sleeps, then replies the tag
  CODE_MEET = 3,           // int32 count: waits until that many MEET calls are inside at once
  CODE_DEFER_LATER = 4,    // answered from another thread: caller uid, and that thread's own view
  CODE_DEFER_DROP = 5,     // deferred, and the handle dropped unanswered
  CODE_DEFER_TWICE = 6,    // answered, then answered again
  CODE_SECOND_ANSWER = 7,  // replies what the second answer of DEFER_TWICE answered
  CODE_STASH = 8,          // deferred, the handle kept
  CODE_RELEASE = 9,        // answers the kept handle from another thread, then replies its status
  CODE_AWAIT_STASH = 10,   // replies once a handle is kept
};

class LabService : public Service {
 public:
  LabService() : Service(String16("test.ILab")) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    int32_t first = 0;
    int32_t second = 0;
    data.readInt32(&first);
    data.readInt32(&second);
    switch (code) {
      case CODE_ECHO:
        return reply->setData(data.data(), data.dataSize());
      case CODE_SLEEP:
        std::this_thread::sleep_for(std::chrono::milliseconds(first));
        return reply->writeInt32(second);
      case CODE_MEET: {
        std::unique_lock<std::mutex> lock(mutex_);
        ++inside_;
        changed_.notify_all();
        bool met = changed_.wait_for(lock, std::chrono::milliseconds(EVENTUALLY_MS),
                                     [&] { return inside_ >= first; });
        return met ? OK : TIMED_OUT;
      }
      case CODE_DEFER_LATER: {
        std::thread([handle = deferReply()]() mutable {
          Parcel answer;
          answer.writeInt32(static_cast<int32_t>(handle.caller().uid));
          answer.writeInt32(static_cast<int32_t>(callerIdentity().uid));
          handle.reply(answer);
        }).detach();
        return FAILED_TRANSACTION;  // ignored: the handle answers
      }
      case CODE_DEFER_DROP: {
        ReplyHandle dropped = deferReply();
        return OK;
      }
      case CODE_DEFER_TWICE: {
        ReplyHandle handle = deferReply();
        Parcel answer;
        answer.writeInt32(1);
        handle.reply(answer);
        secondAnswer_ = handle.fail(BAD_VALUE);
        return OK;
      }
      case CODE_SECOND_ANSWER:
        return reply->writeInt32(secondAnswer_);
      case CODE_STASH: {
        std::lock_guard<std::mutex> lock(mutex_);
        stash_ = deferReply();
        changed_.notify_all();
        return OK;
      }
      case CODE_AWAIT_STASH: {
        std::unique_lock<std::mutex> lock(mutex_);
        bool kept = changed_.wait_for(lock, std::chrono::milliseconds(EVENTUALLY_MS),
                                      [&] { return stash_.pending(); });
        return kept ? OK : TIMED_OUT;
      }
      case CODE_RELEASE: {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(EVENTUALLY_MS),
                               [&] { return stash_.pending(); })) {
          return TIMED_OUT;
        }
        status_t status = DEAD_OBJECT;
        std::thread([&] {
          Parcel late;
          late.writeInt32(2);
          status = stash_.reply(late);
        }).join();
        return reply->writeInt32(status);
      }
      default:
        return UNKNOWN_TRANSACTION;
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t inside_ = 0;
  std::atomic<status_t> secondAnswer_{OK};
  ReplyHandle stash_;
};

Parcel ints(std::initializer_list<int32_t> values) {
  Parcel parcel;
  for (int32_t value : values) parcel.writeInt32(value);
  return parcel;
}

int32_t firstInt(const Parcel& parcel, size_t index = 0) {
  Parcel copy;
  copy.setData(parcel.data(), parcel.dataSize());
  int32_t value = 0;
  for (size_t i = 0; i <= index; ++i) copy.readInt32(&value);
  return value;
}

// Told once, by a death watch, and waited for within a bound.
struct DeathNews {
  std::promise<void> told;
  std::future<void> heard = told.get_future();
  std::atomic<int> calls{0};

  std::function<void()> callback() {
    return [this] {
      if (calls.fetch_add(1) == 0) told.set_value();
    };
  }
  bool arrives() {
    return heard.wait_for(std::chrono::milliseconds(EVENTUALLY_MS)) == std::future_status::ready;
  }
};

class ConcurrentCallsTest : public HostProcessTest {
 protected:
  ConcurrentCallsTest() : HostProcessTest("concurrent-test") {}

  // Forks a host of `threads` serving the lab service as "lab"; answers once it is registered.
  pid_t startHost(size_t threads) {
    int report[2];
    if (pipe(report) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(report[1], 3);
      close_range(4, ~0U, 0);
      ServiceHost host;
      if (host.setThreads(threads) != OK) _exit(1);
      status_t status = host.addService(String16("lab"), sp<Service>(new LabService()));
      if (write(3, &status, sizeof(status)) != sizeof(status)) _exit(1);
      close(3);
      _exit(host.run() == OK ? 0 : 1);
    }
    close(report[1]);
    status_t status = DEAD_OBJECT;
    if (read(report[0], &status, sizeof(status)) != sizeof(status)) status = DEAD_OBJECT;
    close(report[0]);
    if (pid > 0) hosts_.push_back(pid);
    return status == OK ? pid : -1;
  }

  sp<IBinder> lab() { return waitForService("lab"); }
  UniqueFd rawLab() { return rawServiceConnection("lab"); }
};

TEST_F(ConcurrentCallsTest, OneConnectionIsAnsweredInOrderWhileConnectionsRunAtOnce) {
  constexpr int WORKERS = 4;
  ASSERT_GT(startHost(WORKERS), 0);

  // Pipelined on one connection, the first call the slowest: the replies still come in order.
  UniqueFd raw = rawLab();
  ASSERT_TRUE(raw.valid());
  constexpr int CALLS = 8;
  for (int i = 0; i < CALLS; ++i) {
    Parcel request = ints({(CALLS - i) * 5, i});
    FrameHeader header;
    header.kind = FRAME_TRANSACTION;
    header.arg = CODE_SLEEP;
    header.length = static_cast<uint32_t>(request.dataSize());
    ASSERT_EQ(
        writeFrame(raw.get(), header, request.data(), request.dataSize(), Deadline(EVENTUALLY_MS)),
        OK);
  }
  FrameDecoder decoder(FrameRole::CLIENT);
  for (int i = 0; i < CALLS; ++i) {
    Frame frame;
    Deadline deadline(EVENTUALLY_MS);
    while (decoder.nextFrame(&frame) == NOT_ENOUGH_DATA && !deadline.expired()) {
      size_t capacity = 0;
      uint8_t* space = decoder.writableSpace(&capacity);
      pollfd entry = {raw.get(), POLLIN, 0};
      poll(&entry, 1, deadline.remainingMs());
      ssize_t n = read(raw.get(), space, capacity);
      ASSERT_GT(n, 0);
      decoder.commit(static_cast<size_t>(n));
    }
    ASSERT_EQ(frame.header.kind, FRAME_REPLY);
    ASSERT_EQ(frame.header.arg, 0u);
    Parcel reply;
    reply.setData(frame.payload.data(), frame.payload.size());
    EXPECT_EQ(firstInt(reply), i);
  }

  // One call on each of WORKERS connections, each waiting for all the others to be inside.
  std::vector<std::thread> callers;
  std::vector<status_t> statuses(WORKERS, DEAD_OBJECT);
  for (int i = 0; i < WORKERS; ++i) {
    sp<IBinder> binder = lab();
    ASSERT_NE(binder, nullptr);
    callers.emplace_back([binder, &statuses, i] {
      Parcel reply;
      statuses[i] = binder->sendTransaction(CODE_MEET, ints({WORKERS}), &reply, 0);
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (status_t status : statuses) EXPECT_EQ(status, OK);
}

TEST_F(ConcurrentCallsTest, AReplyHandleAnswersOnceFromAnyThread) {
  for (size_t threads : {size_t(1), size_t(3)}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    pid_t host = startHost(threads);
    ASSERT_GT(host, 0);
    sp<IBinder> binder = lab();
    ASSERT_NE(binder, nullptr);
    Parcel reply;

    // Answered from a thread of the service's own: the handle carries the caller, the thread
    // itself handles no call.
    ASSERT_EQ(binder->sendTransaction(CODE_DEFER_LATER, Parcel(), &reply, 0), OK);
    EXPECT_EQ(firstInt(reply, 0), static_cast<int32_t>(geteuid()));
    EXPECT_EQ(firstInt(reply, 1), -1);

    EXPECT_EQ(binder->sendTransaction(CODE_DEFER_DROP, Parcel(), &reply, 0), FAILED_TRANSACTION);

    ASSERT_EQ(binder->sendTransaction(CODE_DEFER_TWICE, Parcel(), &reply, 0), OK);
    EXPECT_EQ(firstInt(reply), 1);
    ASSERT_EQ(binder->sendTransaction(CODE_SECOND_ANSWER, Parcel(), &reply, 0), OK);
    EXPECT_EQ(firstInt(reply), ALREADY_EXISTS);

    // The connection is still in step after all of them.
    Parcel request = ints({7});
    ASSERT_EQ(binder->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
    EXPECT_EQ(firstInt(reply), 7);
    killHost(host);
  }
}

TEST_F(ConcurrentCallsTest, AReplyAfterItsClientLeftIsDropped) {
  pid_t host = startHost(2);
  ASSERT_GT(host, 0);
  sp<IBinder> keeper = lab();
  ASSERT_NE(keeper, nullptr);
  Parcel reply;
  ASSERT_EQ(keeper->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), OK);
  size_t baseline = support::figuresOf(host).descriptors;

  sp<IBinder> leaver = lab();
  ASSERT_NE(leaver, nullptr);
  ASSERT_EQ(leaver->startTransaction(CODE_STASH, Parcel(), 0, -1), OK);
  ASSERT_EQ(keeper->sendTransaction(CODE_AWAIT_STASH, Parcel(), &reply, 0), OK);
  leaver = nullptr;  // its connection closes with its call unanswered
  ASSERT_EQ(support::settledFiguresOf(host, baseline).descriptors, baseline);

  // The kept handle is answered from a worker's own thread once the client is gone.
  ASSERT_EQ(keeper->sendTransaction(CODE_RELEASE, Parcel(), &reply, 0), OK);
  EXPECT_EQ(firstInt(reply), OK);
  Parcel request = ints({9});
  ASSERT_EQ(keeper->sendTransaction(CODE_ECHO, request, &reply, 0), OK);
  EXPECT_EQ(firstInt(reply), 9);
  EXPECT_EQ(support::settledFiguresOf(host, baseline).descriptors, baseline);
}

TEST_F(ConcurrentCallsTest, AStartedTransactionIsTakenWhenItsDescriptorIsReadable) {
  ASSERT_GT(startHost(2), 0);
  sp<IBinder> binder = lab();
  ASSERT_NE(binder, nullptr);
  EXPECT_EQ(binder->replyDescriptor(), -1);
  bool done = false;
  Parcel reply;
  EXPECT_EQ(binder->takeReply(&reply, &done), BAD_VALUE);

  ASSERT_EQ(binder->startTransaction(CODE_SLEEP, ints({50, 7}), 0, -1), OK);
  EXPECT_EQ(binder->startTransaction(CODE_ECHO, Parcel(), 0, -1), ALREADY_EXISTS);
  int fd = binder->replyDescriptor();
  ASSERT_GE(fd, 0);
  status_t status = OK;
  for (done = false; !done;) {
    pollfd entry = {fd, POLLIN, 0};
    poll(&entry, 1, binder->replyWaitMs());
    status = binder->takeReply(&reply, &done);
  }
  ASSERT_EQ(status, OK);
  EXPECT_EQ(firstInt(reply), 7);
  EXPECT_EQ(binder->replyDescriptor(), -1);

  // Its own time-out, the handle's left as it was: given up, as after any time-out.
  ASSERT_EQ(binder->startTransaction(CODE_SLEEP, ints({EVENTUALLY_MS, 1}), 0, 100), OK);
  for (done = false; !done;) {
    pollfd entry = {binder->replyDescriptor(), POLLIN, 0};
    poll(&entry, 1, binder->replyWaitMs());
    status = binder->takeReply(&reply, &done);
  }
  EXPECT_EQ(status, TIMED_OUT);
  EXPECT_EQ(binder->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), DEAD_OBJECT);
}

TEST_F(ConcurrentCallsTest, DeathWatchesHearOfAKilledHostAndOfAGivenUpConnection) {
  pid_t host = startHost(2);
  ASSERT_GT(host, 0);
  sp<IBinder> binder = lab();
  sp<IBinder> unwatched = lab();
  sp<IBinder> timedOut = lab();
  ASSERT_NE(binder, nullptr);
  ASSERT_NE(unwatched, nullptr);
  ASSERT_NE(timedOut, nullptr);

  // A call that times out gives the connection up: its watch is told, the others are not.
  DeathNews givenUp;
  ASSERT_NE(timedOut->watchDeath(givenUp.callback()), 0u);
  Parcel reply;
  EXPECT_EQ(timedOut->transactWithin(CODE_SLEEP, ints({EVENTUALLY_MS, 0}), &reply, 0, 100),
            TIMED_OUT);
  EXPECT_TRUE(givenUp.arrives());

  DeathNews killed;
  DeathNews never;
  ASSERT_NE(binder->watchDeath(killed.callback()), 0u);
  uint64_t watch = unwatched->watchDeath(never.callback());
  ASSERT_NE(watch, 0u);
  EXPECT_TRUE(unwatched->unwatchDeath(watch));
  EXPECT_FALSE(unwatched->unwatchDeath(watch));

  killHost(host);
  EXPECT_TRUE(killed.arrives());
  EXPECT_EQ(never.calls.load(), 0);

  // A watch set on a handle already dead is told at once, and every watch only once.
  DeathNews late;
  EXPECT_EQ(binder->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), DEAD_OBJECT);
  ASSERT_NE(binder->watchDeath(late.callback()), 0u);
  EXPECT_TRUE(late.arrives());
  EXPECT_EQ(killed.calls.load(), 1);
  EXPECT_EQ(givenUp.calls.load(), 1);
}

TEST_F(ConcurrentCallsTest, ADeathWatchHearsOfOneConnectionItsHostClosed) {
  // The host drops a client that has sent nothing for this long; one that has called stays.
  setenv(PEER_TIMEOUT_ENV, "1000", 1);
  pid_t host = startHost(1);
  unsetenv(PEER_TIMEOUT_ENV);
  ASSERT_GT(host, 0);
  sp<IBinder> talking = lab();
  sp<IBinder> silent = lab();
  ASSERT_NE(talking, nullptr);
  ASSERT_NE(silent, nullptr);
  Parcel reply;
  ASSERT_EQ(talking->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), OK);
  DeathNews dropped;
  DeathNews alive;
  ASSERT_NE(silent->watchDeath(dropped.callback()), 0u);
  ASSERT_NE(talking->watchDeath(alive.callback()), 0u);

  EXPECT_TRUE(dropped.arrives());
  EXPECT_EQ(talking->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), OK);
  EXPECT_EQ(alive.calls.load(), 0);
}

TEST_F(ConcurrentCallsTest, ADeathWatchOutlivesAManagerRestart) {
  pid_t host = startHost(2);
  ASSERT_GT(host, 0);
  sp<IBinder> binder = lab();
  ASSERT_NE(binder, nullptr);
  DeathNews news;
  ASSERT_NE(binder->watchDeath(news.callback()), 0u);

  manager_.stop();
  ASSERT_TRUE(manager_.start({"--socket", socketPath_}));
  ASSERT_NE(lab(), nullptr);  // registered anew with the new manager
  Parcel reply;
  EXPECT_EQ(binder->sendTransaction(CODE_ECHO, Parcel(), &reply, 0), OK);
  EXPECT_EQ(news.calls.load(), 0);

  killHost(host);
  EXPECT_TRUE(news.arrives());
}

TEST_F(ConcurrentCallsTest, WaitGoneAnswersWhenTheLastHolderEnds) {
  pid_t host = startHost(1);
  ASSERT_GT(host, 0);
  Vector<String16> lab;
  lab.add(String16("lab"));
  Vector<String16> absent;
  absent.add(String16("nosuch"));
  ManagerSession session;
  ASSERT_EQ(session.connect(socketPath_.c_str(), EVENTUALLY_MS), ManagerReach::REACHED);
  EXPECT_EQ(session.waitForNamesGone(absent, EVENTUALLY_MS), OK);
  EXPECT_EQ(session.waitForNamesGone(lab, 100), TIMED_OUT);

  std::future<status_t> gone = std::async(std::launch::async, [&]() -> status_t {
    ManagerSession waiter;
    if (waiter.connect(socketPath_.c_str(), EVENTUALLY_MS) != ManagerReach::REACHED) {
      return NOT_CONNECTED;
    }
    return waiter.waitForNamesGone(lab, EVENTUALLY_MS);
  });
  killHost(host);
  EXPECT_EQ(gone.get(), OK);
}

TEST_F(ConcurrentCallsTest, TheServiceManagerServesSeveralThreads) {
  ASSERT_GT(startHost(4), 0);
  ASSERT_NE(lab(), nullptr);
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 20;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&answered, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        sp<ServiceManager> manager = defaultServiceManager();
        sp<IBinder> binder = manager ? manager->findService(String16("lab")) : nullptr;
        Parcel reply;
        if (binder != nullptr &&
            binder->sendTransaction(CODE_ECHO, ints({t, i}), &reply, 0) == OK &&
            firstInt(reply, 1) == i) {
          ++answered;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), THREADS * ROUNDS);
}

}  // namespace
}  // namespace ipcpoke
