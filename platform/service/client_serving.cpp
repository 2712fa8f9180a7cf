// The host's client connections: reading requests while no reply waits to go out, answering
// them through the services, charging each uid for what it makes the host hold, and dropping
// clients that stall.
#include "service/host_state.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "service/call_trace.h"
#include "service/pending_call.h"
#include "transport/peer_connection.h"
#include "wire/call_record.h"
#include "wire/frame.h"
#include "wire/interface_query.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace host {

void HostState::addClient(uint32_t id, const CallerIdentity& caller, UniqueFd fd) {
  if (id >= services.size() || services[id] == nullptr) return;
  // Refused, the descriptor is closed here: the client reads end of stream at once.
  clients.add(std::move(fd), id, caller, link.number);
}

void HostState::dropClient(ClientConnection* client, bool peerClosed) {
  // Its calls not yet started are dropped; answers to the others find no connection.
  if (client->strand != nullptr && pool != nullptr) pool->cancel(client->strand);
  clients.remove(client, peerClosed);
  if (clients.live() == 0) idleSinceMs = nowMs();
}

int HostState::expireStalledClients() {
  return clients.expireStalled([this](ClientConnection* client) { dropClient(client); });
}

int64_t HostState::heldService(uint64_t linkNumber, const String16& name) const {
  // After a reconnect the names are registered anew, and some may have gone to another process
  // meanwhile: a connection brought by an earlier manager connection is answered for none.
  if (linkNumber != link.number || !link.isConnected()) return -1;
  auto found = link.held.find(std::u16string(name.view()));
  if (found == link.held.end() || found->second >= services.size() ||
      services[found->second] == nullptr) {
    return -1;
  }
  return found->second;
}

void HostState::answer(ClientConnection* client, Frame& request) {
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
    client->peer.out().appendFrame(FRAME_INTERFACE_QUERY_REPLY, static_cast<uint32_t>(status),
                                   nullptr, 0);
    return;
  }
  // Behind calls still unanswered: it waits its turn, answered already.
  auto call = std::make_shared<PendingCall>();
  call->replyKind = FRAME_INTERFACE_QUERY_REPLY;
  call->answer(status, nullptr);
  client->calls.push_back(std::move(call));
}

void HostState::callService(ClientConnection* client, uint32_t id, uint8_t replyKind,
                            Frame& request) {
  auto call = std::make_shared<PendingCall>();
  call->fd = client->fd();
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
    // No watch captures more than a snap length of it: the rest is not kept for the record.
    size_t kept = std::min<size_t>(request.payload.size(), MAX_SNAPLEN);
    call->watchedRequest.assign(request.payload.begin(), request.payload.begin() + kept);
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
  {
    std::lock_guard<std::mutex> lock(call->mutex);
    call->onLoop = false;
  }
  // Answered at once and first in line, it leaves now: nothing to charge.
  if (client->calls.size() > 1) chargeReadyReply(client, call.get());
}

void HostState::chargeReadyReply(ClientConnection* client, PendingCall* call) {
  std::lock_guard<std::mutex> lock(call->mutex);
  if (!call->ready || call->chargedReply != 0) return;
  call->chargedReply = call->frame.size();
  client->callBytes += call->chargedReply;
}

void HostState::sendAnswered(ClientConnection* client) {
  while (!client->calls.empty()) {
    PendingCall& call = *client->calls.front();
    {
      std::lock_guard<std::mutex> lock(call.mutex);
      if (!call.ready) return;
      // The frame the answering thread encoded goes out as it is.
      client->peer.out().push(std::move(call.frame), UniqueFd(), 0);
    }
    // Before the reply leaves, so a watcher has the record by the time the caller has its answer.
    if (call.watched && watches.active()) {
      watches.report(call.serviceId, call.serviceName, call.record, call.requestKind,
                     call.watchedRequest.data(), call.watchedRequest.size(),
                     call.watchedReply.data(), call.watchedReply.size());
    }
    client->callBytes -= call.record.requestBytes + call.chargedReply;
    client->calls.pop_front();
  }
}

void HostState::takeAnswers() {
  for (const std::shared_ptr<PendingCall>& call : answers->take()) {
    if (call->fd < 0) continue;
    // A connection dropped meanwhile, or a later one on the same descriptor: the answer is lost.
    ClientConnection* client = clients.find(PeerKey{uint64_t(call->fd), call->serial});
    if (client == nullptr) continue;
    chargeReadyReply(client, call.get());
    finishService(client);
  }
}

bool HostState::serveRequests(ClientConnection* client) {
  while (client->peer.out().pendingBytes() < CLIENT_OUTPUT_LIMIT &&
         client->calls.size() < MAX_CALLS_PER_CONNECTION) {
    Frame request;
    status_t status = client->peer.decoder().nextFrame(&request);
    if (status == NOT_ENOUGH_DATA) return true;
    if (status != OK) return false;
    StallClocks::requestArrived(&client->peer.stall());
    answer(client, request);
    sendAnswered(client);
  }
  return true;
}

namespace {

// Writes what the client's socket takes now; false when the client is gone. No descriptor
// travels to a client, so none is ever refused.
bool flushReplies(ClientConnection* client) {
  FrameQueue::FlushReport report;
  return client->peer.out().flush(client->fd(), &report, MSG_DONTWAIT) !=
         FrameQueue::FlushResult::PEER_GONE;
}

}  // namespace

void HostState::serviceClient(ClientConnection* client, uint32_t events) {
  if (!client->peer.out().empty() && !flushReplies(client)) {
    dropClient(client);
    return;
  }
  if (client->mayRead() && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
    size_t received = 0;
    size_t room = 0;
    switch (client->peer.receive(&received, &room, MSG_DONTWAIT)) {
      case Received::BYTES:
      case Received::NOTHING:
        break;
      case Received::END:
      case Received::END_MID_FRAME:
        // A hang-up with the stream read to its end is a client that closed its end (or shut
        // down both ways): it reads nothing more, so there is nobody for a shutdown to tell.
        // One that only shut down its sending side still reads: what it sent before is served
        // and answered, as the manager does, and the connection closes after the last answer.
        if ((events & EPOLLHUP) != 0 || (client->calls.empty() && client->peer.out().empty() &&
                                         client->peer.decoder().pendingBytes() == 0)) {
          dropClient(client, (events & EPOLLHUP) != 0);
          return;
        }
        client->peer.closeRead();
        break;
      case Received::DESCRIPTOR:
        // No descriptor travels on a service connection: a client that attaches one is broken
        // or hostile, and what it attached is closed already.
      case Received::RESET:
      case Received::FAILED:
      case Received::BUFFER_EXHAUSTED:
        dropClient(client);
        return;
    }
  } else if (client->peer.out().empty() && (events & (EPOLLHUP | EPOLLERR))) {
    // Not read while its calls are unanswered, and gone both ways: nobody waits for the answers.
    dropClient(client, true);
    return;
  }
  finishService(client);
}

void HostState::finishService(ClientConnection* client) {
  sendAnswered(client);
  if (!serveRequests(client) || !flushReplies(client) || !clients.chargeBuffers(client)) {
    dropClient(client);
    return;
  }
  if (client->peer.readClosed() && client->calls.empty() && client->peer.out().empty()) {
    // Every request it sent before it finished sending is answered; a partial one never ends.
    dropClient(client);
    return;
  }
  clients.noteReceived(client);
  uint32_t wanted = 0;
  if (!client->peer.out().empty()) {
    wanted = EPOLLOUT;
  } else if (client->mayRead()) {
    wanted = EPOLLIN;
  }
  uint32_t watched = client->peer.watched();
  if (!loop.watch(client->fd(), uint64_t(client->fd()), wanted, &watched)) {
    dropClient(client);
    return;
  }
  client->peer.setWatched(watched);
}

}  // namespace host
}  // namespace ipcpoke
