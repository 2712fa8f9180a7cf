#include "client/death_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/descriptor_limit.h"

namespace ipcpoke {

namespace {

constexpr uint64_t WAKE_TAG = 0;
constexpr int EVENTS_PER_WAKE = 64;

}  // namespace

DeathWatcher* DeathWatcher::instance() {
  // Made once and never destroyed: its thread may be inside a callback when the process exits.
  static DeathWatcher* watcher = [] {
    auto* made = new DeathWatcher();
    if (made->start()) return made;
    delete made;
    return static_cast<DeathWatcher*>(nullptr);
  }();
  return watcher;
}

bool DeathWatcher::start() {
  epoll_.reset(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  wake_.reset(moveAboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!epoll_.valid() || !wake_.valid()) return false;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = WAKE_TAG;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return false;
  std::thread thread([this] { run(); });
  thread_ = thread.get_id();
  thread.detach();
  return true;
}

uint64_t DeathWatcher::watch(int connection, std::function<void()> onDeath) {
  UniqueFd copy(moveAboveStandardStreams(fcntl(connection, F_DUPFD_CLOEXEC, 3)));
  if (!copy.valid()) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = nextWatch_++;
  epoll_event event = {};
  event.events = EPOLLRDHUP;
  event.data.u64 = id;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, copy.get(), &event) != 0) return 0;
  entries_.emplace(id, Entry{std::move(copy), std::move(onDeath)});
  return id;
}

bool DeathWatcher::queueCall(uint64_t watch) {
  auto found = entries_.find(watch);
  if (found == entries_.end()) return false;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd.get(), nullptr);
  due_.emplace_back(watch, std::move(found->second.onDeath));
  entries_.erase(found);
  return true;
}

uint64_t DeathWatcher::callSoon(std::function<void()> onDeath) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = nextWatch_++;
  due_.emplace_back(id, std::move(onDeath));
  uint64_t one = 1;
  ssize_t ignored = write(wake_.get(), &one, sizeof(one));
  (void)ignored;
  return id;
}

void DeathWatcher::fire(uint64_t watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!queueCall(watch)) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_.get(), &one, sizeof(one));
  (void)ignored;
}

bool DeathWatcher::unwatch(uint64_t watch) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = entries_.find(watch);
  bool watched = found != entries_.end();
  if (watched) {
    // Never queued, so never called.
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd.get(), nullptr);
    entries_.erase(found);
    return true;
  }
  // Its callback, taken out already, may be running or about to: let it finish first, so what it
  // uses may go once this returns. Only its own: waiting for every other callback too would hold
  // this thread up on whatever those wait for, which may be a lock this thread holds.
  if (std::this_thread::get_id() != thread_) {
    callEnded_.wait(lock, [this, watch] { return !pending(watch); });
  }
  return false;
}

void DeathWatcher::run() {
  epoll_event events[EVENTS_PER_WAKE];
  for (;;) {
    int count = epoll_wait(epoll_.get(), events, EVENTS_PER_WAKE, -1);
    if (count < 0 && errno != EINTR) return;
    std::vector<std::pair<uint64_t, std::function<void()>>> calls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == WAKE_TAG) {
          uint64_t ignored;
          while (read(wake_.get(), &ignored, sizeof(ignored)) > 0) {
          }
        } else {
          queueCall(events[i].data.u64);
        }
      }
      calls.swap(due_);
      calling_.clear();
      for (const auto& call : calls) calling_.push_back(call.first);
      called_ = 0;
    }
    for (auto& call : calls) {
      if (call.second) call.second();
      // Gone with its call, before anyone waiting for it is told.
      call.second = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++called_;
      }
      callEnded_.notify_all();
    }
  }
}

bool DeathWatcher::pending(uint64_t watch) const {
  for (const auto& call : due_) {
    if (call.first == watch) return true;
  }
  for (size_t i = called_; i < calling_.size(); ++i) {
    if (calling_[i] == watch) return true;
  }
  return false;
}

}  // namespace ipcpoke
