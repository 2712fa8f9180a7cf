/*
 * Keeps client connections in a vector indexed by descriptor and settles their uids' charges as
 * they come, grow and go. add() takes one descriptor from the uid's budget, chargeBuffers()
 * adjusts the byte charge, and remove() gives both back. A connection that add() returned must
 * therefore leave through remove(), or its uid stays charged.
 */
#include "service/client_table.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <utility>

namespace ipcpoke {
namespace host {

ClientTable::ClientTable(uid_t ownUid, const HostLimits& limits, const PeerClock& clock,
                         EventLoop* eventLoop)
    : peerClock(clock),
      loop(eventLoop),
      budget(ownUid, UidBudgetLimits{limits.descriptorBudget, MIN_DESCRIPTORS_PER_UID,
                                     limits.bytesPerUid, limits.sharedBytes}),
      stalls(limits.peerTimeoutMs) {}

ClientConnection* ClientTable::add(UniqueFd fd, uint32_t id, const CallerIdentity& caller,
                                   uint64_t link) {
  if (!fd.valid() || !budget.mayTakeDescriptors(caller.uid, 1)) return nullptr;
  // Left blocking: every read and write on a client connection passes MSG_DONTWAIT, which spares
  // two fcntl calls a connection.
  int number = fd.get();
  // Comes before any charge or table slot is taken, so a refusal leaves nothing to undo.
  if (!loop->add(number, uint64_t(number), EPOLLIN)) return nullptr;
  if (clients.size() <= size_t(number)) clients.resize(size_t(number) + 1);
  clients[number] = std::make_unique<ClientConnection>(std::move(fd), id, caller);
  ClientConnection* client = clients[number].get();
  client->peer.setWatched(EPOLLIN);
  client->charged = !budget.isReserved(caller.uid);
  client->managerLink = link;
  client->serial = nextSerial++;
  budget.takeDescriptors(caller.uid, 1);
  // key() includes the serial, so the serial must be set by now.
  stalls.started(client->key(), peerClock.nowMs());
  ++liveClients;
  return client;
}

void ClientTable::remove(ClientConnection* client, bool peerClosed) {
  budget.giveDescriptors(client->caller.uid, 1);
  budget.giveBytes(client->caller.uid, client->chargedBytes);
  int number = client->fd();
  loop->remove(number);
  if (!peerClosed) shutdown(number, SHUT_RDWR);
  // Destroys the client: its uid, charge and descriptor are read above, and the caller's pointer
  // dangles from here on.
  clients[number].reset();
  --liveClients;
}

bool ClientTable::chargeBuffers(ClientConnection* client) {
  if (!client->charged) return true;
  size_t now = client->peer.decoder().bufferCapacity() + client->peer.out().heldBytes() +
               client->callBytes;
  uid_t uid = client->caller.uid;
  // Only the difference moves: with 4096 charged and 6144 held, 2048 more is asked for. A refusal
  // leaves chargedBytes unchanged, so remove() still returns exactly what was taken.
  if (now < client->chargedBytes) {
    budget.giveBytes(uid, client->chargedBytes - now);
  } else if (now > client->chargedBytes) {
    if (!budget.mayTakeBytes(uid, now - client->chargedBytes)) return false;
    budget.takeBytes(uid, now - client->chargedBytes);
  }
  client->chargedBytes = now;
  return true;
}

}  // namespace host
}  // namespace ipcpoke
