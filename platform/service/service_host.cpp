// ServiceHost: the set-up of a host and the event loop that drives its manager link and its
// client connections (see host_state.h).
#include "service/host_state.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/errno_status.h"
#include "ipcpoke/service.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

struct ServiceHost::State : host::HostState {
  State() : HostState(host::defaultHostLimits(), monotonicPeerClock()) {}
};

namespace host {

HostState::HostState(const HostLimits& limits, const PeerClock& clock)
    : clients(geteuid(), limits, clock, &loop) {
  setupError = loop.open();
  if (setupError != OK) return;
  wake.reset(moveAboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!wake.valid()) {
    setupError = statusFromErrno(errno);
    return;
  }
  if (!loop.add(wake.get(), TAG_WAKE, EPOLLIN)) {
    setupError = statusFromErrno(errno);
    return;
  }
  if (answers->fd() < 0 || !loop.add(answers->fd(), TAG_ANSWERS, EPOLLIN)) {
    setupError = statusFromErrno(errno);
  }
}

HostState::~HostState() {
  pool.reset();
  answers->close();
}

status_t HostState::setThreads(size_t count) {
  if (count == 0 || count > MAX_THREADS) return BAD_VALUE;
  if (pool != nullptr) return ALREADY_EXISTS;
  threads = count;
  return OK;
}

status_t HostState::run() {
  if (setupError != OK) return setupError;
  idleSinceMs = nowMs();
  if (threads > 1 && pool == nullptr) {
    pool = std::make_unique<CallPool>(threads, clients.budget.ownUid());
  }
  epoll_event events[MAX_EVENTS];
  while (!stopRequested.load()) {
    int timeoutMs = -1;
    if (retiring && !link.isConnected() && clients.live() == 0) break;
    if (!link.isConnected() && !link.registrations.empty() && !retiring) {
      int64_t now = nowMs();
      if (now >= link.nextReconnectMs && !connectManager(0)) {
        link.nextReconnectMs = now + RECONNECT_INTERVAL_MS;
      }
      if (!link.isConnected()) {
        timeoutMs = static_cast<int>(link.nextReconnectMs > now ? link.nextReconnectMs - now : 0);
      }
    }
    noticeReadyOnce();
    if (idleExitMs > 0 && !retiring && clients.live() == 0 && !link.registering()) {
      int64_t now = nowMs();
      int64_t dueMs = idleSinceMs + idleExitMs;
      if (now >= dueMs) {
        retire();
        continue;
      }
      timeoutMs = soonerWait(timeoutMs, static_cast<int>(dueMs - now));
    }
    timeoutMs = soonerWait(timeoutMs, expireStalledClients());
    int count = loop.wait(events, MAX_EVENTS, timeoutMs);
    if (count == -EINTR) continue;
    if (count < 0) return statusFromErrno(-count);
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == TAG_WAKE) {
        uint64_t ignored;
        while (read(wake.get(), &ignored, sizeof(ignored)) > 0) {
        }
        stopRequested.store(true);
      } else if (tag == TAG_ANSWERS) {
        takeAnswers();
      } else if (tag == TAG_MANAGER) {
        if (!link.isConnected()) continue;
        if (events[i].events & EPOLLOUT) flushManager();
        if (link.isConnected()) readManager();
      } else if (ClientConnection* client = clients.find(tag)) {
        serviceClient(client, events[i].events);
      }
    }
  }
  // A stop ends this run only; drain what requestStop() left so a later run() serves again.
  uint64_t ignored;
  while (read(wake.get(), &ignored, sizeof(ignored)) > 0) {
  }
  stopRequested.store(false);
  retiring = false;
  return OK;
}

void HostState::retire() {
  retiring = true;
  if (!link.isConnected()) return;
  // Only the sending side: CONNECT frames the manager queued before it read the end still
  // arrive, then its close.
  shutdown(link.fd(), SHUT_WR);
}

void HostState::requestStop() {
  stopRequested.store(true);
  if (wake.valid()) {
    uint64_t one = 1;
    // Only write(2) here: this runs inside signal handlers.
    ssize_t ignored = write(wake.get(), &one, sizeof(one));
    (void)ignored;
  }
}

}  // namespace host

ServiceHost::ServiceHost() : state_(std::make_unique<State>()) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::setThreads(size_t count) { return state_->setThreads(count); }

status_t ServiceHost::addService(const String16& name, const sp<Service>& service) {
  Vector<String16> names;
  names.add(name);
  return state_->registerBatch(names, service, nullptr);
}

status_t ServiceHost::addServices(const Vector<String16>& names, const sp<Service>& service,
                                  size_t* failed) {
  return state_->registerBatch(names, service, failed);
}

status_t ServiceHost::run() { return state_->run(); }

void ServiceHost::setIdleExit(int seconds) { state_->setIdleExit(seconds); }

void ServiceHost::requestStop() { state_->requestStop(); }

}  // namespace ipcpoke
