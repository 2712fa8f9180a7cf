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
#include <mutex>
#include <utility>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "service/call_trace.h"
#include "service/pending_call.h"
#include "service/caller_scope.h"
#include "transport/monotonic_clock.h"
#include "wire/frame.h"
#include "wire/interface_query.h"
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
  ++liveClients;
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
  // Its calls not yet started are dropped; answers to the others find no connection.
  if (client->strand != nullptr && pool != nullptr) pool->cancel(client->strand);
  int number = client->fd.get();
  endWatched(number, peerClosed);
  clients[number].reset();
  if (--liveClients == 0) idleSinceMs = monotonicMs();
}

bool ServiceHost::State::chargeBuffers(ClientConnection* client) {
  if (!client->charged) return true;
  size_t now =
      client->decoder.bufferCapacity() + client->output.bytes.capacity() + client->callBytes;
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

void ServiceHost::State::answer(ClientConnection* client, Frame& request) {
  if (request.header.kind == FRAME_TRANSACTION) {
    callService(client, client->service, FRAME_REPLY, request);
    return;
  }
  // An INTERFACE_QUERY: arg 0 and one name, a String16 with nothing after it.
  String16 name;
  status_t status = BAD_VALUE;
  if (request.header.arg == 0 &&
      decodeInterfaceQuery(request.payload.data(), request.payload.size(), &name) == OK) {
    int64_t id = heldService(client->managerLink, name);
    if (id >= 0) {
      callService(client, static_cast<uint32_t>(id), FRAME_INTERFACE_QUERY_REPLY, request);
      return;
    }
    status = NAME_NOT_FOUND;
  }
  if (client->calls.empty()) {
    appendFrame(&client->output.bytes, FRAME_INTERFACE_QUERY_REPLY, 0,
                static_cast<uint32_t>(status), nullptr, 0);
    return;
  }
  // Behind calls still unanswered: it waits its turn, answered already.
  auto call = std::make_shared<PendingCall>();
  call->replyKind = FRAME_INTERFACE_QUERY_REPLY;
  call->answer(status, nullptr);
  client->calls.push_back(std::move(call));
}

void ServiceHost::State::callService(ClientConnection* client, uint32_t id, uint8_t replyKind,
                                     Frame& request) {
  auto call = std::make_shared<PendingCall>();
  call->fd = client->fd.get();
  call->serial = client->serial;
  call->replyKind = replyKind;
  call->interfaceQuery =
      request.header.kind == FRAME_INTERFACE_QUERY || request.header.arg == INTERFACE_NAME_QUERY;
  call->caller = client->caller;
  call->queue = answers;
  call->record.requestBytes = request.payload.size();
  // Watched calls are timed and recorded as traced ones are (call_reporter.h); the record goes
  // out from the loop thread when the answer is sent, whichever thread gave it.
  bool watched = watches.active() && watches.covers(id);
  if (tracing || watched) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &call->started);
    call->tracing = tracing;
    call->serviceName = serviceNames[id];
    call->record.startSeconds = wall.tv_sec;
    call->record.startMicroseconds = static_cast<int32_t>(wall.tv_nsec / 1000);
    call->record.startNanoseconds = static_cast<int32_t>(wall.tv_nsec);
    // Traced as the named service's interface-name query, which is what it answered.
    call->record.code = call->interfaceQuery ? INTERFACE_NAME_QUERY : request.header.arg;
    call->record.caller = client->caller;
  }
  if (watched) {
    call->watched = true;
    call->serviceId = id;
    call->requestKind = request.header.kind;
    call->watchedRequest = request.payload;
  }
  client->calls.push_back(call);
  client->callBytes += request.payload.size();
  if (pool != nullptr) {
    if (client->strand == nullptr) client->strand = pool->makeStrand(client->caller.uid);
    CallJob job;
    job.call = std::move(call);
    job.service = services[id];
    job.code = request.header.arg;
    job.payload = std::move(request.payload);
    pool->submit(client->strand, std::move(job));
    return;
  }
  // The loop thread runs it now and takes its answer itself, unless the service deferred it.
  call->onLoop = true;
  runCall(call, services[id], request.header.arg, request.payload);
  std::lock_guard<std::mutex> lock(call->mutex);
  call->onLoop = false;
}

void ServiceHost::State::sendAnswered(ClientConnection* client) {
  while (!client->calls.empty()) {
    PendingCall& call = *client->calls.front();
    {
      std::lock_guard<std::mutex> lock(call.mutex);
      if (!call.ready) return;
      if (client->output.bytes.empty()) {
        client->output.bytes.swap(call.frame);
        client->output.sent = 0;
      } else {
        client->output.bytes.insert(client->output.bytes.end(), call.frame.begin(),
                                    call.frame.end());
      }
      std::vector<uint8_t>().swap(call.frame);
    }
    // Before the reply leaves, so a watcher has the record by the time the caller has its answer.
    if (call.watched && watches.active()) {
      watches.report(call.serviceId, call.serviceName, call.record, call.requestKind,
                     call.watchedRequest.data(), call.watchedRequest.size(),
                     call.watchedReply.data(), call.watchedReply.size());
    }
    client->callBytes -= call.record.requestBytes;
    client->calls.pop_front();
  }
}

void ServiceHost::State::takeAnswers() {
  for (const std::shared_ptr<PendingCall>& call : answers->take()) {
    if (call->fd < 0 || static_cast<size_t>(call->fd) >= clients.size()) continue;
    ClientConnection* client = clients[call->fd].get();
    // A connection dropped meanwhile, or a later one on the same descriptor: the answer is lost.
    if (client == nullptr || client->serial != call->serial) continue;
    finishService(client);
  }
}

bool ServiceHost::State::serveRequests(ClientConnection* client) {
  while (client->output.size() < CLIENT_OUTPUT_LIMIT &&
         client->calls.size() < MAX_CALLS_PER_CONNECTION) {
    Frame request;
    status_t status = client->decoder.nextFrame(&request);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) return false;
    client->spoke = true;
    client->partialSinceMs = 0;
    answer(client, request);
    sendAnswered(client);
  }
  return true;
}

void ServiceHost::State::serviceClient(ClientConnection* client, uint32_t events) {
  if (client->output.pending() && !client->output.flush(client->fd.get())) {
    dropClient(client);
    return;
  }
  bool mayRead = !client->output.pending() && client->calls.size() < MAX_CALLS_PER_CONNECTION;
  if (mayRead && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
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
  } else if (!client->output.pending() && (events & (EPOLLHUP | EPOLLERR))) {
    // Not read while its calls are unanswered, and gone both ways: nobody waits for the answers.
    dropClient(client, true);
    return;
  }
  finishService(client);
}

void ServiceHost::State::finishService(ClientConnection* client) {
  sendAnswered(client);
  if (!serveRequests(client) || !client->output.flush(client->fd.get()) || !chargeBuffers(client)) {
    dropClient(client);
    return;
  }
  // The clock for a request held half sent runs only while the host waits for the client: whole
  // requests held back behind its 256 unanswered calls wait on the host's own calls, and a slow
  // call is no fault of the client's.
  bool heldBack = client->calls.size() >= MAX_CALLS_PER_CONNECTION;
  if (client->decoder.pendingBytes() == 0 || heldBack) {
    client->partialSinceMs = 0;
  } else if (client->partialSinceMs == 0) {
    client->partialSinceMs = monotonicMs();
    partialClients.push_back({client->fd.get(), client->serial, client->partialSinceMs});
  }
  uint32_t wanted = 0;
  if (client->output.pending()) {
    wanted = EPOLLOUT;
  } else if (client->calls.size() < MAX_CALLS_PER_CONNECTION) {
    wanted = EPOLLIN;
  }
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
