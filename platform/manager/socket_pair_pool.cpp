#include "manager/socket_pair_pool.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ipcpoke {

namespace {

int makePair(UniqueFd* first, UniqueFd* second) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  first->reset(moveAboveStandardStreams(pair[0]));
  second->reset(moveAboveStandardStreams(pair[1]));
  if (!first->valid() || !second->valid()) {
    first->reset();
    second->reset();
    return EMFILE;
  }
  return 0;
}

}  // namespace

SocketPairPool::SocketPairPool(size_t capacity) : capacity_(capacity) {
  if (capacity_ == 0) return;
  ready_.reserve(capacity_);
  topUp();
  // The thread inherits the mask in force when it is made.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  helper_ = std::thread([this] { fill(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

SocketPairPool::~SocketPairPool() {
  if (helper_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wanted_.notify_one();
    helper_.join();
  }
  for (const std::pair<int, int>& pair : ready_) {
    ::close(pair.first);
    ::close(pair.second);
  }
}

int SocketPairPool::take(UniqueFd* first, UniqueFd* second) {
  if (capacity_ > 0) {
    bool taken = false;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starved_ = false;
      if (!ready_.empty()) {
        first->reset(ready_.back().first);
        second->reset(ready_.back().second);
        ready_.pop_back();
        taken = true;
      }
      // Asked at half, so the burst is under way well before the pool runs dry.
      if (!asked_ && ready_.size() <= capacity_ / 2) {
        asked_ = true;
        wake = true;
      }
    }
    if (wake) wanted_.notify_one();
    if (taken) return 0;
  }
  return makePair(first, second);
}

bool SocketPairPool::wantsTopUp() {
  if (capacity_ == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_.size() < capacity_ && !starved_;
}

void SocketPairPool::topUp() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return !asked_; });
  makeUntilFull(lock);
}

void SocketPairPool::makeUntilFull(std::unique_lock<std::mutex>& lock) {
  while (!stopping_ && ready_.size() < capacity_) {
    // The pair is made unlocked, so the loop's take() never waits on a socketpair call.
    lock.unlock();
    UniqueFd first, second;
    int error = makePair(&first, &second);
    lock.lock();
    // Out of descriptors: the loop makes its own until the next burst is asked for.
    if (error != 0) {
      starved_ = true;
      return;
    }
    ready_.emplace_back(first.release(), second.release());
  }
}

void SocketPairPool::fill() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wanted_.wait(lock, [this] { return stopping_ || asked_; });
    if (stopping_) return;
    makeUntilFull(lock);
    asked_ = false;
    done_.notify_one();
  }
}

}  // namespace ipcpoke
