// What the manager holds for each peer it serves (Manager::Connection): the peer engine's
// PeerConnection (socket, decoder, queued frames with their descriptors, stall state, half-close,
// descriptors in flight) and the manager's own fields beside it, with what a queued frame is
// charged beyond its bytes. Private to the manager's own files: the loop fills a Connection at
// accept, the handlers read and change it, and the accounting charges, settles and drops it.
//
// Ownership: the Manager owns every Connection; a Connection owns its socket and every descriptor
// queued on it.
// Thread-safety: none; the Manager's loop thread alone.
#ifndef IPCPOKE_MANAGER_PEER_STATE_H_
#define IPCPOKE_MANAGER_PEER_STATE_H_

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "manager/manager.h"
#include "transport/frame_queue.h"
#include "transport/peer_connection.h"
#include "wire/frame.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

constexpr uint32_t READ_EVENTS = EPOLLIN | EPOLLRDHUP;

// What a queued frame costs beyond its bytes: its place in the queue and the heap block of its
// bytes. Counted with the bytes, so the queued-bytes bound is a bound on memory: 60,000 unread
// 16-byte answers are 5.6 MB, not 960 KB.
constexpr size_t FRAME_QUEUE_ENTRY = 64;
constexpr size_t FRAME_BOOKKEEPING = FRAME_QUEUE_ENTRY + 32;

static_assert(sizeof(FrameQueue::Entry) <= FRAME_QUEUE_ENTRY);

// The account the service's ends of the connections looked up by clients without reserved room
// are charged to while they wait in a registrant's queue: a registrant of a reserved uid would be
// charged nothing, one of a charged uid would pay for its clients, and a client's own account
// does not hold a descriptor it never receives. All of them together hold at most one uid's share of the budget, within
// the shared half, so registrants that stop reading cannot pin the room kept for the reserved
// uids however many clients look them up. (uid_t)-1 is nobody's uid.
constexpr uid_t SERVICE_ENDS_ACCOUNT = uid_t(-1);

struct Manager::Connection {
  Connection(ConnectionId connectionId, UniqueFd fd)
      : peer(std::move(fd), FrameRole::MANAGER), id(connectionId) {}

  PeerConnection peer;
  ConnectionId id = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
  // The peer's supplementary groups, read once when a policy rule first asks: the kernel fixed
  // them when the peer connected, and a listing asks for every name it shows.
  mutable bool groupsRead = false;
  mutable std::vector<gid_t> groups;
  // What its queued frames were charged: their bytes' allocation and FRAME_BOOKKEEPING each.
  size_t queuedBytes = 0;
  bool waiting = false;            // held by a WAIT for `waitName`, or a WAIT_GONE when `waitGone`
  bool waitGone = false;
  bool lookupHeld = false;         // ... or by a LOOKUP of it, for its service to start
  bool monitoring = false;
  bool takesWatch = false;  // a host that said it takes WATCH_CONTROL
  bool commandKnown = false;
  std::u16string waitName;
  std::u16string command;
  bool dirty = false;
  bool dead = false;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_PEER_STATE_H_
