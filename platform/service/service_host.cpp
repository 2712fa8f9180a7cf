// ServiceHost: the set-up of a host and the event loop that drives its manager link and its
// client connections (see host_state.h).
#include "service/host_state.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/descriptor_limit.h"
#include "base/errno_status.h"
#include "ipcpoke/decimal.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "transport/monotonic_clock.h"
#include "transport/uid_charges.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
using namespace host;

ServiceHost::State::State() {
  // Every client connection is a descriptor: take all the kernel allows, as the manager does.
  rlim_t descriptors = raiseDescriptorLimit();
  size_t budget = descriptors == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(descriptors);
  clientCharges = UidCharges(descriptorsPerUid(budget), sharedDescriptors(budget));
  // A value past the largest waits the longest.
  if (uint64_t value = 0; parseDecimal(getenv(PEER_TIMEOUT_ENV), &value) && value > 0) {
    peerTimeoutMs = int64_t(std::min<uint64_t>(value, INT64_MAX));
  }
  byteCharges = UidCharges(BYTES_PER_UID, SHARED_BYTES);
  epoll.reset(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  wake.reset(moveAboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)));
  if (!epoll.valid() || !wake.valid()) {
    setupError = statusFromErrno(errno);
    return;
  }
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = TAG_WAKE;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
    setupError = statusFromErrno(errno);
    return;
  }
  event.data.u64 = TAG_ANSWERS;
  if (answers->fd() < 0 || epoll_ctl(epoll.get(), EPOLL_CTL_ADD, answers->fd(), &event) != 0) {
    setupError = statusFromErrno(errno);
  }
}

ServiceHost::State::~State() {
  pool.reset();
  answers->close();
}

status_t ServiceHost::setThreads(size_t count) {
  if (count == 0 || count > MAX_THREADS) return BAD_VALUE;
  if (state_->pool != nullptr) return ALREADY_EXISTS;
  state_->threads = count;
  return OK;
}

ServiceHost::ServiceHost() : state_(std::make_unique<State>()) {}

ServiceHost::~ServiceHost() = default;

status_t ServiceHost::addService(const String16& name, const sp<Service>& service) {
  Vector<String16> names;
  names.add(name);
  return state_->registerBatch(names, service, nullptr);
}

status_t ServiceHost::addServices(const Vector<String16>& names, const sp<Service>& service,
                                  size_t* failed) {
  return state_->registerBatch(names, service, failed);
}

status_t ServiceHost::run() {
  State& state = *state_;
  if (state.setupError != OK) return state.setupError;
  state.idleSinceMs = monotonicMs();
  if (state.threads > 1 && state.pool == nullptr) {
    state.pool = std::make_unique<CallPool>(state.threads, state.ownUid);
  }
  epoll_event events[MAX_EVENTS];
  while (!state.stopRequested.load()) {
    int timeoutMs = -1;
    if (state.retiring && !state.manager.isConnected() && state.liveClients == 0) break;
    if (!state.manager.isConnected() && !state.registrations.empty() && !state.retiring) {
      int64_t now = monotonicMs();
      if (now >= state.nextReconnectMs && !state.connectManager(0)) {
        state.nextReconnectMs = now + RECONNECT_INTERVAL_MS;
      }
      if (!state.manager.isConnected()) {
        timeoutMs = static_cast<int>(state.nextReconnectMs > now ? state.nextReconnectMs - now : 0);
      }
    }
    state.noticeReadyOnce();
    if (state.idleExitMs > 0 && !state.retiring && state.liveClients == 0 &&
        state.awaiting.empty() && state.unsent.empty()) {
      int64_t now = monotonicMs();
      int64_t dueMs = state.idleSinceMs + state.idleExitMs;
      if (now >= dueMs) {
        state.retire();
        continue;
      }
      if (timeoutMs < 0 || dueMs - now < timeoutMs) timeoutMs = static_cast<int>(dueMs - now);
    }
    int clientsDueMs = state.expireStalledClients();
    if (clientsDueMs >= 0 && (timeoutMs < 0 || clientsDueMs < timeoutMs)) timeoutMs = clientsDueMs;
    int count = epoll_wait(state.epoll.get(), events, MAX_EVENTS, timeoutMs);
    if (count < 0) {
      if (errno == EINTR) continue;
      return statusFromErrno(errno);
    }
    for (int i = 0; i < count; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == TAG_WAKE) {
        uint64_t ignored;
        while (read(state.wake.get(), &ignored, sizeof(ignored)) > 0) {
        }
        state.stopRequested.store(true);
      } else if (tag == TAG_ANSWERS) {
        state.takeAnswers();
      } else if (tag == TAG_MANAGER) {
        if (!state.manager.isConnected()) continue;
        if (events[i].events & EPOLLOUT) state.flushManager();
        if (state.manager.isConnected()) state.readManager();
      } else if (tag < state.clients.size() && state.clients[tag] != nullptr) {
        state.serviceClient(state.clients[tag].get(), events[i].events);
      }
    }
  }
  // A stop ends this run only; drain what requestStop() left so a later run() serves again.
  uint64_t ignored;
  while (read(state.wake.get(), &ignored, sizeof(ignored)) > 0) {
  }
  state.stopRequested.store(false);
  state.retiring = false;
  return OK;
}

void ServiceHost::setIdleExit(int seconds) {
  state_->idleExitMs = seconds > 0 ? int64_t(seconds) * 1000 : 0;
}

void ServiceHost::State::retire() {
  retiring = true;
  if (!manager.isConnected()) return;
  // Only the sending side: CONNECT frames the manager queued before it read the end still
  // arrive, then its close.
  shutdown(manager.fd(), SHUT_WR);
}

void ServiceHost::requestStop() {
  state_->stopRequested.store(true);
  if (state_->wake.valid()) {
    uint64_t one = 1;
    // Only write(2) here: this runs inside signal handlers.
    ssize_t ignored = write(state_->wake.get(), &one, sizeof(one));
    (void)ignored;
  }
}

}  // namespace ipcpoke
