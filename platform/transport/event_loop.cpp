#include "transport/event_loop.h"

#include <cerrno>

#include "base/errno_status.h"

namespace ipcpoke {

status_t EventLoop::open() {
  epoll_.reset(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  return epoll_.valid() ? OK : statusFromErrno(errno);
}

bool EventLoop::add(int fd, uint64_t tag, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::watch(int fd, uint64_t tag, uint32_t events, uint32_t* watched) {
  if (events == *watched) return true;
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) return false;
  *watched = events;
  return true;
}

void EventLoop::remove(int fd) {
  if (fd >= 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

int EventLoop::wait(epoll_event* events, int capacity, int timeoutMs) {
  int count = epoll_wait(epoll_.get(), events, capacity, timeoutMs);
  return count < 0 ? -errno : count;
}

}  // namespace ipcpoke
