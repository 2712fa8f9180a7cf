// ClientTable: the client connections of a service host, as the peer engine serves them, with
// what the host charges their uids and the clocks that drop the ones that stall.
//
// Each client connection is a PeerConnection (its socket, frame decoder and queued replies) with
// what the host keeps of its own: the service it was brought for, the caller the manager named,
// the manager connection its CONNECT came on, a serial that tells it from a later client on the
// same descriptor, the calls taken and not yet answered and the bytes its uid is charged. The
// table is indexed by descriptor, which is also each connection's tag in the host's event loop.
//
// Root and the host's own uid are reserved (transport/uid_budget.h); every other uid's
// connections and buffered bytes are bounded by the host's limits. A connection past its uid's
// bound is refused at once: the client reads end of stream, and its transaction fails
// DEAD_OBJECT without waiting.
//
// A client that sends no whole request, or holds a partial one, for the host's peer time-out is
// due to be dropped (transport/stall_clocks.h); every time those clocks read comes from the
// table's PeerClock. The clock for a partial request runs only while the host waits for the
// client: whole requests held back behind MAX_CALLS_PER_CONNECTION unanswered calls wait on the
// host's own calls, and a slow call is no fault of the client's.
//
// A connection the table ends is taken out of the event loop and shut down before it is closed.
// close() alone ends neither while another copy of the descriptor lives: the manager's own copy of
// a client connection in the moment after it sent it, or a child this process forked. The epoll
// entry would outlive the descriptor, and the kernel defers the release of a socket whose last
// reference such an entry's poll drops until this thread next returns from epoll_wait, which can
// be never while the host is idle: the client would wait out its time-out instead of hearing at
// once that the service dropped it.
//
// Ownership: owns the connections; the event loop and the clock are the host's and outlive it.
// Thread-safety: none; the host's loop thread.
#ifndef IPCPOKE_SERVICE_CLIENT_TABLE_H_
#define IPCPOKE_SERVICE_CLIENT_TABLE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "ipcpoke/service.h"
#include "service/call_pool.h"
#include "service/host_limits.h"
#include "service/pending_call.h"
#include "transport/event_loop.h"
#include "transport/peer_clock.h"
#include "transport/peer_connection.h"
#include "transport/stall_clocks.h"
#include "transport/uid_budget.h"
#include "wire/unique_fd.h"

namespace ipcpoke {
namespace host {

// Replies already queued past which the host stops decoding a client's buffered requests.
constexpr size_t CLIENT_OUTPUT_LIMIT = 64 * 1024;
// Calls one connection may have taken and not yet answered (queued for a worker, running, or
// deferred): as many as a pipelining client keeps unanswered.
constexpr size_t MAX_CALLS_PER_CONNECTION = 256;

struct ClientConnection {
  ClientConnection(UniqueFd socketFd, uint32_t serviceId, const CallerIdentity& identity)
      : peer(std::move(socketFd), FrameRole::SERVICE), service(serviceId), caller(identity) {}

  int fd() const { return peer.fd(); }
  PeerKey key() const { return {uint64_t(peer.fd()), serial}; }
  // Whether the host reads more of its requests: the client has not finished sending, no reply
  // waits to go out and it has room for another call.
  bool mayRead() const {
    return !peer.readClosed() && peer.out().empty() && calls.size() < MAX_CALLS_PER_CONNECTION;
  }

  PeerConnection peer;
  uint32_t service;
  CallerIdentity caller;       // from the CONNECT that brought the connection
  uint64_t managerLink = 0;    // the manager connection that CONNECT came on
  uint64_t serial = 0;         // tells it from a later client on the same descriptor
  bool charged = false;        // its uid has no reserved room
  size_t chargedBytes = 0;     // what its uid is charged for its buffers and calls
  std::deque<std::shared_ptr<PendingCall>> calls;  // taken and not yet sent, in arrival order
  // The request bytes those calls hold, and the replies ready behind one not answered yet.
  size_t callBytes = 0;
  std::shared_ptr<CallPool::Strand> strand;        // its calls' place in the pool, once it has one
};

struct ClientTable {
  ClientTable(uid_t ownUid, const HostLimits& limits, const PeerClock& clock, EventLoop* loop);

  // Takes the connection `fd` for the service `id`, brought by a CONNECT on the manager
  // connection `link`: the new client, or null when its uid is at its bound or the event loop
  // refused it (the descriptor is then closed).
  ClientConnection* add(UniqueFd fd, uint32_t id, const CallerIdentity& caller, uint64_t link);
  // The client watched under `tag`, or null.
  ClientConnection* find(uint64_t tag) const {
    return tag < clients.size() ? clients[tag].get() : nullptr;
  }
  // The client `key` names, or null when it has gone (or a later one has its descriptor).
  ClientConnection* find(PeerKey key) const {
    ClientConnection* client = find(key.slot);
    return client != nullptr && client->serial == key.serial ? client : nullptr;
  }
  // Gives back its uid's charges, stops watching it, shuts it down unless `peerClosed` (the
  // client hung up both ways) and closes it. The host has dealt with its calls.
  void remove(ClientConnection* client, bool peerClosed);

  // Whether the buffers and calls of `client` still fit its uid's bounds, after charging their
  // growth.
  bool chargeBuffers(ClientConnection* client);
  // After its bytes were taken and its requests served: starts or stops its partial clock.
  void noteReceived(ClientConnection* client) {
    bool partial = client->peer.decoder().pendingBytes() != 0;
    // Requests held back behind its unanswered calls, or those of a client that has finished
    // sending, wait on the host: no clock runs for them.
    bool waiting = client->calls.size() < MAX_CALLS_PER_CONNECTION && !client->peer.readClosed();
    // The clock is read only for a partial clock that starts: not once a call.
    bool starts = partial && waiting && client->peer.stall().partialSinceMs == 0;
    stalls.noteReceived(client->key(), &client->peer.stall(), partial,
                        starts ? peerClock.nowMs() : 0, waiting);
  }
  // Hands each client that stalled past the time-out to `drop(client)`: the milliseconds until
  // the next may be due, or -1 for none.
  template <typename Drop>
  int expireStalled(Drop&& drop);

  size_t live() const { return liveClients; }

  const PeerClock& peerClock;
  EventLoop* loop;
  UidBudget budget;
  StallClocks stalls;
  std::vector<std::unique_ptr<ClientConnection>> clients;  // indexed by descriptor
  size_t liveClients = 0;
  uint64_t nextSerial = 1;
};

template <typename Drop>
int ClientTable::expireStalled(Drop&& drop) {
  return stalls.expire(
      peerClock.nowMs(),
      [this](PeerKey key) -> const StallState* {
        ClientConnection* client = find(key);
        return client != nullptr ? &client->peer.stall() : nullptr;
      },
      [this, &drop](PeerKey key, Stall) { drop(find(key)); });
}

}  // namespace host
}  // namespace ipcpoke

#endif  // IPCPOKE_SERVICE_CLIENT_TABLE_H_
