// The host's link to the manager: connecting and waiting for a late one, REGISTER requests in
// batches with at most REGISTERS_IN_FLIGHT unanswered, CONNECT frames that bring clients, and the
// readiness notice once every name is registered.
#include "service/manager_link.h"

#include "service/host_state.h"

#include <errno.h>  // program_invocation_short_name
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <utility>

#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string16.h"
#include "ipcpoke/vector.h"
#include "transport/monotonic_clock.h"
#include "transport/ready_notice.h"
#include "transport/request_timeout.h"
#include "transport/socket_wait.h"
#include "wire/frame.h"
#include "wire/connect_payload.h"
#include "wire/service_name.h"
#include "wire/status_payload.h"

namespace ipcpoke {
namespace host {

namespace {

// The readiness notice goes out once per process, from the first host that is ready.
std::atomic<bool> gReadyNoticeSent{false};

}  // namespace

bool HostState::connectManager(int timeoutMs, int* error) {
  if (link.connection.connectTo(managerSocketPath(), timeoutMs, error) != OK) return false;
  if (!loop.add(link.fd(), TAG_MANAGER, EPOLLIN)) {
    link.connection.disconnect();
    return false;
  }
  link.watched = EPOLLIN;
  ++link.number;
  // First a STATUS: a manager that answers it with the field of open watches takes this host's
  // notice that it takes WATCH_CONTROL; an older one would drop the host for the notice.
  link.out.appendFrame(FRAME_STATUS, 0, nullptr, 0);
  link.statusAwaited = true;
  // A new manager knows none of this host's names; a name another process took meanwhile
  // fails here and is tried again on the next reconnect.
  for (const Registration& registration : link.registrations) {
    link.queueRegister(registration.name, registration.id, NOT_IN_BATCH);
  }
  flushManager();
  return link.isConnected();
}

void HostState::dropManager() {
  // Taken out of the event loop and shut down before it is closed, as a client connection is
  // (client_table.h).
  if (link.isConnected()) {
    loop.remove(link.fd());
    shutdown(link.fd(), SHUT_RDWR);
  }
  link.forget();
  watches.clear();
  link.nextReconnectMs = nowMs();
}

void ManagerLink::forget() {
  connection.disconnect();
  out.clear();
  watched = 0;
  held.clear();
  statusAwaited = false;
  for (const Awaited& request : awaiting) answerSlot(request.slot, NOT_CONNECTED);
  awaiting.clear();
  for (const Unsent& request : unsent) answerSlot(request.slot, NOT_CONNECTED);
  unsent.clear();
}

void HostState::noticeReadyOnce() {
  if (gReadyNoticeSent.load()) return;
  if (!link.registrations.empty() && (!link.isConnected() || link.registering())) {
    return;
  }
  if (!gReadyNoticeSent.exchange(true)) sendReadyNotice();
}

void ManagerLink::answerSlot(int64_t slot, status_t status) {
  if (slot == NOT_IN_BATCH) return;
  batchStatus[static_cast<size_t>(slot)] = status;
  ++batchAnswered;
}

void ManagerLink::queueRegister(const String16& name, uint32_t id, int64_t slot) {
  unsent.push_back({name, id, slot});
  sendQueuedRegisters();
}

void ManagerLink::sendQueuedRegisters() {
  // The manager queues every answer until it is read, and counts what it queues against this
  // connection; a window keeps tens of thousands of names from outrunning the reads of their
  // answers, which got the host dropped as a peer that does not read.
  while (!unsent.empty() && awaiting.size() < REGISTERS_IN_FLIGHT) {
    const Unsent& request = unsent.front();
    Parcel payload;
    payload.writeString16(request.name);
    out.appendFrame(FRAME_REGISTER, request.id, payload.data(), payload.dataSize());
    awaiting.push_back({request.slot, request.id});
    unsent.pop_front();
  }
}

void HostState::watchManager() {
  if (!link.isConnected()) return;
  uint32_t wanted = EPOLLIN | (link.out.empty() ? 0u : uint32_t{EPOLLOUT});
  loop.watch(link.fd(), TAG_MANAGER, wanted, &link.watched);
}

void HostState::flushManager() {
  // Nothing on the manager connection carries a descriptor, so none is ever refused.
  FrameQueue::FlushReport report;
  if (link.out.flush(link.fd(), &report) == FrameQueue::FlushResult::PEER_GONE) {
    dropManager();
    return;
  }
  watchManager();
}

void HostState::readManager() {
  // The kernel ends a read at a passed descriptor, so each CONNECT takes a read of its own; going
  // back to epoll_wait between them cost as much again as the reads.
  for (int round = 0; round < MANAGER_READS_PER_WAKE; ++round) {
    status_t status = link.connection.readAvailable();
    if (status == NOT_ENOUGH_DATA) break;
    if (status != OK || !takeManagerFrames()) {
      dropManager();
      return;
    }
  }
  // Answers make room for registrations still waiting to go out.
  if (!link.out.empty()) flushManager();
}

bool HostState::takeManagerFrames() {
  for (;;) {
    Frame frame;
    UniqueFd descriptor;
    status_t status = link.connection.nextFrame(&frame, &descriptor);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) return false;
    if (frame.header.kind == FRAME_CONNECT) {
      ConnectPayload connect;
      if (decodeConnectPayload(frame.payload.data(), frame.payload.size(), &connect) != OK) {
        return false;
      }
      CallerIdentity caller;
      caller.uid = connect.uid;
      caller.gid = connect.gid;
      caller.pid = connect.pid;
      addClient(frame.header.arg, caller, std::move(descriptor));
    } else if (frame.header.kind == FRAME_STATUS_REPLY && link.statusAwaited) {
      link.statusAwaited = false;
      StatusPayload status;
      if (frame.header.arg == OK &&
          decodeStatusPayload(frame.payload.data(), frame.payload.size(), &status) == OK &&
          status.hasWatches) {
        link.out.appendFrame(FRAME_WATCH_CONTROL, 0, nullptr, 0);
      }
    } else if (frame.header.kind == FRAME_WATCH_CONTROL) {
      if (!watches.control(frame, std::move(descriptor), services.size())) return false;
    } else if (frame.header.kind == FRAME_REGISTER_REPLY && !link.awaiting.empty() &&
               !link.statusAwaited) {
      ManagerLink::Awaited request = link.awaiting.front();
      link.awaiting.pop_front();
      status_t status = static_cast<status_t>(frame.header.arg);
      if (status == OK && request.id < serviceNames.size()) {
        link.held[std::u16string(serviceNames[request.id].view())] = request.id;
      }
      link.answerSlot(request.slot, status);
      link.sendQueuedRegisters();
    } else {
      return false;  // a reply to nothing this host asked
    }
  }
}

status_t HostState::awaitManager(int timeoutMs) {
  int64_t startMs = monotonicMs();
  bool noticed = false;
  for (;;) {
    int error = 0;
    if (connectManager(timeoutMs, &error)) return OK;
    // A missing socket or one nobody listens on is a manager that has not started yet, as when a
    // service and its manager are started together; anything else will not mend by waiting.
    if (link.isConnected() || (error != ENOENT && error != ECONNREFUSED)) return NOT_CONNECTED;
    if (!noticed && monotonicMs() - startMs >= LATE_MANAGER_NOTICE_MS) {
      noticed = true;
      std::string line = std::string(program_invocation_short_name) +
                         ": waiting for the service manager at " + managerSocketPath() + "\n";
      // One write(2), unbuffered, like the call trace, so it reaches the stream whole and at once.
      ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
      (void)ignored;
    }
    // The wake descriptor lets requestStop(), from a signal handler too, end the wait.
    pollfd wakeWatch = {wake.get(), POLLIN, 0};
    poll(&wakeWatch, 1, LATE_MANAGER_RETRY_MS);
    if (stopRequested.load()) return NOT_CONNECTED;
  }
}

status_t HostState::registerBatch(const Vector<String16>& names,
                                           const sp<Service>& service, size_t* failed) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (checkServiceName(names[i].view()) != OK || service == nullptr) {
      if (failed != nullptr) *failed = i;
      return BAD_VALUE;
    }
  }
  if (failed != nullptr) *failed = 0;
  if (setupError != OK) return setupError;
  int timeoutMs = requestTimeoutMs();
  if (!link.isConnected()) {
    status_t reached = awaitManager(timeoutMs);
    if (reached != OK) return reached;
  }

  size_t firstId = services.size();
  link.batchStatus.assign(names.size(), NOT_CONNECTED);
  link.batchAnswered = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    services.push_back(service);
    serviceNames.push_back(names[i]);
  }
  // The manager keeps every reply its peer has not read yet and drops a peer whose replies pass
  // its bound, so a batch of thousands sent whole was dropped part-way whenever the manager
  // answered faster than this thread read. queueRegister keeps a window of unanswered requests
  // and sends the rest as answers come, which holds the replies within the bound whatever the
  // batch's size.
  for (size_t i = 0; i < names.size(); ++i) {
    link.queueRegister(names[i], static_cast<uint32_t>(firstId + i), static_cast<int64_t>(i));
  }
  flushManager();

  // The time-out runs from the last answer, so a long batch that keeps moving never times out.
  size_t answeredBefore = link.batchAnswered;
  Deadline deadline(timeoutMs);
  while (link.batchAnswered < names.size()) {
    short events = POLLIN | (link.out.empty() ? 0 : POLLOUT);
    status_t ready = waitFor(link.fd(), events, deadline.remainingMs());
    if (ready != OK && ready != DEAD_OBJECT) {
      // Answers may still come, but nothing would match them to this call any more.
      dropManager();
      for (status_t& status : link.batchStatus) {
        if (status == NOT_CONNECTED) status = ready;
      }
      break;
    }
    if (!link.out.empty()) flushManager();
    if (link.isConnected()) readManager();
    // Requests never sent stay NOT_CONNECTED, as the ones in flight were answered.
    if (!link.isConnected()) break;
    if (link.batchAnswered != answeredBefore) {
      answeredBefore = link.batchAnswered;
      deadline = Deadline(timeoutMs);
    }
  }

  status_t result = OK;
  for (size_t i = 0; i < names.size(); ++i) {
    size_t id = firstId + i;
    if (link.batchStatus[i] == OK) {
      link.registrations.push_back({names[i], static_cast<uint32_t>(id)});
    } else {
      // The id stays taken so later ids keep their meaning; a CONNECT for it is refused.
      services[id] = nullptr;
      if (result == OK) {
        result = link.batchStatus[i];
        if (failed != nullptr) *failed = i;
      }
    }
  }
  // Trailing refused ids can go, which keeps a host that retries a taken name from growing.
  while (services.size() > firstId && services.back() == nullptr) {
    services.pop_back();
    serviceNames.pop_back();
  }
  link.batchStatus.clear();
  return result;
}

}  // namespace host
}  // namespace ipcpoke
