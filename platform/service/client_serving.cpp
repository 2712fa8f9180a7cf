// The host's client connections: reading requests while no reply waits to go out, answering
// them through the services, charging each uid for what it makes the host hold, and dropping
// clients that stall.
#include "service/host_state.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "service/call_trace.h"
#include "service/caller_scope.h"
#include "transport/monotonic_clock.h"
#include "wire/frame.h"
#include "wire/socket_io.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
using namespace host;

void ServiceHost::State::addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd) {
  if (!fd.valid() || id >= services.size() || services[id] == nullptr) return;
  // Past its uid's bound a connection is closed at once: the client reads end of stream, and its
  // transaction fails DEAD_OBJECT without waiting.
  bool charged = caller.uid != 0 && caller.uid != ownUid;
  if (charged && !clientCharges.fits(caller.uid, 1)) return;
  // Left blocking: every read and write on a client connection passes MSG_DONTWAIT, which spares
  // two fcntl calls a connection.
  int number = fd.get();
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = static_cast<uint64_t>(number);
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, number, &event) != 0) return;
  if (clients.size() <= static_cast<size_t>(number)) clients.resize(number + 1);
  clients[number] = std::make_unique<ClientConnection>(std::move(fd), id, caller);
  clients[number]->charged = charged;
  clients[number]->managerLink = managerLink;
  clients[number]->serial = nextSerial++;
  silentClients.push_back({number, clients[number]->serial, monotonicMs()});
  if (charged) clientCharges.add(caller.uid, 1);
}

void ServiceHost::State::endWatched(int fd, bool peerClosed) {
  if (fd < 0) return;
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
  if (!peerClosed) shutdown(fd, SHUT_RDWR);
}

void ServiceHost::State::dropClient(ClientConnection* client, bool peerClosed) {
  if (client->charged) {
    clientCharges.remove(client->caller.uid, 1);
    byteCharges.remove(client->caller.uid, client->chargedBytes);
  }
  int number = client->fd.get();
  endWatched(number, peerClosed);
  clients[number].reset();
}

bool ServiceHost::State::chargeBuffers(ClientConnection* client) {
  if (!client->charged) return true;
  size_t now = client->decoder.bufferCapacity() + client->output.bytes.capacity();
  uid_t uid = client->caller.uid;
  if (now < client->chargedBytes) {
    byteCharges.remove(uid, client->chargedBytes - now);
  } else if (now > client->chargedBytes) {
    if (!byteCharges.fits(uid, now - client->chargedBytes)) return false;
    byteCharges.add(uid, now - client->chargedBytes);
  }
  client->chargedBytes = now;
  return true;
}

int ServiceHost::State::expireStalledClients() {
  int64_t now = monotonicMs();
  auto current = [&](const Clock& clock) -> ClientConnection* {
    if (clock.fd < 0 || static_cast<size_t>(clock.fd) >= clients.size()) return nullptr;
    ClientConnection* client = clients[clock.fd].get();
    return client != nullptr && client->serial == clock.serial ? client : nullptr;
  };
  // Every clock runs for the same time, so only the front of each queue can be due.
  while (!silentClients.empty() && silentClients.front().sinceMs + peerTimeoutMs <= now) {
    ClientConnection* client = current(silentClients.front());
    silentClients.pop_front();
    if (client != nullptr && !client->spoke) dropClient(client);
  }
  while (!partialClients.empty() && partialClients.front().sinceMs + peerTimeoutMs <= now) {
    Clock clock = partialClients.front();
    partialClients.pop_front();
    ClientConnection* client = current(clock);
    if (client != nullptr && client->partialSinceMs == clock.sinceMs) dropClient(client);
  }
  int64_t next = -1;
  if (!silentClients.empty()) next = silentClients.front().sinceMs + peerTimeoutMs;
  if (!partialClients.empty() &&
      (next < 0 || partialClients.front().sinceMs + peerTimeoutMs < next)) {
    next = partialClients.front().sinceMs + peerTimeoutMs;
  }
  if (next < 0) return -1;
  return static_cast<int>(next > now ? next - now : 0);
}

int64_t ServiceHost::State::heldService(uint64_t link, const String16& name) const {
  // After a reconnect the names are registered anew, and some may have gone to another process
  // meanwhile: a connection brought by an earlier manager connection is answered for none.
  if (link != managerLink || !manager.isConnected()) return -1;
  auto found = held.find(std::u16string(name.view()));
  if (found == held.end() || found->second >= services.size() ||
      services[found->second] == nullptr) {
    return -1;
  }
  return found->second;
}

void ServiceHost::State::answer(ClientConnection* client, const Frame& request) {
  if (request.header.kind == FRAME_TRANSACTION) {
    callService(client, client->service, FRAME_REPLY, request);
    return;
  }
  // An INTERFACE_QUERY: arg 0 and one name, a String16 with nothing after it.
  Parcel data;
  String16 name;
  bool isNull = true;
  status_t status = BAD_VALUE;
  if (request.header.arg == 0 &&
      data.setData(request.payload.data(), request.payload.size()) == OK &&
      data.readString16(&name, &isNull) == OK && !isNull &&
      data.dataPosition() == data.dataSize()) {
    int64_t id = heldService(client->managerLink, name);
    if (id >= 0) {
      callService(client, static_cast<uint32_t>(id), FRAME_INTERFACE_QUERY_REPLY, request);
      return;
    }
    status = NAME_NOT_FOUND;
  }
  appendFrame(&client->output.bytes, FRAME_INTERFACE_QUERY_REPLY, 0,
              static_cast<uint32_t>(status), nullptr, 0);
}

void ServiceHost::State::callService(ClientConnection* client, uint32_t id, uint8_t replyKind,
                                     const Frame& request) {
  const sp<Service>& service = services[id];
  bool interfaceQuery =
      request.header.kind == FRAME_INTERFACE_QUERY || request.header.arg == INTERFACE_NAME_QUERY;
  Parcel reply;
  status_t status;
  CallRecord record;
  timespec started{};
  // Watched calls are timed and recorded as traced ones are (call_reporter.h).
  bool watched = watches.active() && watches.covers(id);
  if (tracing || watched) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &started);
    record.startSeconds = wall.tv_sec;
    record.startMicroseconds = static_cast<int32_t>(wall.tv_nsec / 1000);
    record.startNanoseconds = static_cast<int32_t>(wall.tv_nsec);
  }
  CallerScope scope(client->caller);
  // An exception from a service's own code ends that call, not the host and its other clients.
  try {
    if (interfaceQuery) {
      status = service->onInterfaceQuery(&reply);
    } else {
      Parcel data;
      data.setData(request.payload.data(), request.payload.size());
      status = service->onTransact(request.header.arg, data, &reply, request.header.flags);
    }
  } catch (...) {
    reply.freeData();
    status = FAILED_TRANSACTION;
  }
  if (status == OK && (reply.errorCheck() != OK || reply.dataSize() > Parcel::MAX_SIZE)) {
    status = TOO_LARGE;
  }
  // Statuses on the wire are negative; a positive one from a service still means failure.
  if (status > 0) status = FAILED_TRANSACTION;
  bool carriesReply = status == OK;
  appendFrame(&client->output.bytes, replyKind, 0, static_cast<uint32_t>(status),
              carriesReply ? reply.data() : nullptr, carriesReply ? reply.dataSize() : 0);
  if (tracing || watched) {
    timespec ended{};
    clock_gettime(CLOCK_MONOTONIC, &ended);
    record.durationNs =
        (ended.tv_sec - started.tv_sec) * 1000000000LL + (ended.tv_nsec - started.tv_nsec);
    // Traced as the named service's interface-name query, which is what it answered.
    record.code = interfaceQuery ? INTERFACE_NAME_QUERY : request.header.arg;
    record.requestBytes = request.payload.size();
    record.replyBytes = carriesReply ? reply.dataSize() : 0;
    record.status = status;
    record.caller = client->caller;
    if (tracing) writeCallTrace(serviceNames[id], record);
    if (watched) {
      watches.report(id, serviceNames[id], record, request.header.kind, request.payload.data(),
                     request.payload.size(), carriesReply ? reply.data() : nullptr,
                     record.replyBytes);
    }
  }
}

bool ServiceHost::State::serveRequests(ClientConnection* client) {
  while (client->output.size() < CLIENT_OUTPUT_LIMIT) {
    Frame request;
    status_t status = client->decoder.nextFrame(&request);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) return false;
    client->spoke = true;
    client->partialSinceMs = 0;
    answer(client, request);
  }
  return true;
}

void ServiceHost::State::serviceClient(ClientConnection* client, uint32_t events) {
  if (client->output.pending() && !client->output.flush(client->fd.get())) {
    dropClient(client);
    return;
  }
  if (!client->output.pending() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    size_t capacity = 0;
    uint8_t* space = client->decoder.writableSpace(&capacity);
    if (space == nullptr || capacity == 0) {
      dropClient(client);
      return;
    }
    // No descriptor travels on a service connection: a client that attaches one is broken or
    // hostile and is dropped, and what it attached is closed with it.
    std::vector<UniqueFd> fds;
    bool truncated = false;
    ssize_t n = recvWithFds(client->fd.get(), space, capacity, &fds, 1, &truncated, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && n != -EAGAIN) || !fds.empty() || truncated) {
      // A hang-up with the stream read to its end is a client that closed its end (or shut down
      // both ways): it reads nothing more, so there is nobody for a shutdown to tell.
      dropClient(client, n == 0 && (events & EPOLLHUP) != 0);
      return;
    }
    if (n > 0) client->decoder.commit(static_cast<size_t>(n));
  }
  if (!serveRequests(client) || !client->output.flush(client->fd.get()) || !chargeBuffers(client)) {
    dropClient(client);
    return;
  }
  if (client->decoder.pendingBytes() == 0) {
    client->partialSinceMs = 0;
  } else if (client->partialSinceMs == 0) {
    client->partialSinceMs = monotonicMs();
    partialClients.push_back({client->fd.get(), client->serial, client->partialSinceMs});
  }
  uint32_t wanted = client->output.pending() ? uint32_t{EPOLLOUT} : uint32_t{EPOLLIN};
  if (wanted != client->watched) {
    epoll_event event = {};
    event.events = wanted;
    event.data.u64 = static_cast<uint64_t>(client->fd.get());
    if (epoll_ctl(epoll.get(), EPOLL_CTL_MOD, client->fd.get(), &event) != 0) {
      dropClient(client);
      return;
    }
    client->watched = wanted;
  }
}

}  // namespace ipcpoke
