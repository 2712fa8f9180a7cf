// CallWatches: the manager's part in watching calls. A watcher asks with WATCH; the manager judges
// who may watch what, makes the watch's socket, gives the watcher the receiving end and hands
// each host that holds a watched name, over its manager connection, a copy of the sending end
// with the object ids to report (WATCH_CONTROL). The manager never sees a call itself.
//
// The rule: root may watch any service; any other uid only the services registered by that
// uid. A watch of named services names them whether they are registered now or later; a watch
// of no name covers every service the watcher may watch, later ones too.
//
// Only hosts that said they take WATCH_CONTROL are sent one, so a host that predates watching is
// never sent a frame it cannot read (its calls go unseen).
//
// The watch's socket is a datagram socket pair: every host shares the one sending end, so what
// the kernel holds for a watcher that does not read is bounded by that socket's send buffer
// (WATCH_BUFFER_BYTES, where the manager may raise it), and a host that cannot send drops the
// record and counts it.
//
// This class decides and encodes; the Manager queues the orders it answers, so it never touches
// a connection itself. Thread-safety: none; it belongs to the manager's thread.
#ifndef IPCPOKE_MANAGER_CALL_WATCHES_H_
#define IPCPOKE_MANAGER_CALL_WATCHES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipcpoke/status.h"
#include "manager/registry.h"
#include "wire/unique_fd.h"

namespace ipcpoke {

// Watches open at once on one manager: each call of a watched service is sent once per watch.
constexpr size_t MAX_WATCHERS = 64;
// The send buffer asked for each watch's socket (the kernel's default when the manager may not).
constexpr int WATCH_BUFFER_BYTES = 1 << 20;

// A frame for the Manager to queue on connection `to`, with the descriptor it carries, if any.
struct WatchOrder {
  ConnectionId to = 0;
  std::vector<uint8_t> frame;
  UniqueFd fd;
};

// What the Manager knows of a connection that holds names.
struct WatchHost {
  bool live = false;
  uid_t uid = 0;
  bool takesWatch = false;  // it said it takes WATCH_CONTROL
};

class CallWatches {
 public:
  using HostOf = std::function<WatchHost(ConnectionId)>;

  bool empty() const { return watches_.empty(); }
  size_t size() const { return watches_.size(); }

  // Reads a WATCH payload from `watcher` (of `uid`) and opens its watch: OK with the receiving
  // end in `watcherEnd` and the orders for the hosts in `orders`; BAD_VALUE for a malformed
  // payload; PERMISSION_DENIED when a named service is registered by a uid this one may not
  // watch; ALREADY_EXISTS when the connection watches already; LIMIT_REACHED past MAX_WATCHERS;
  // NO_MEMORY (or another errno status) when the socket cannot be made.
  status_t open(ConnectionId watcher, uid_t uid, const uint8_t* payload, size_t size,
                const Registry& registry, const HostOf& hostOf, UniqueFd* watcherEnd,
                std::vector<WatchOrder>* orders);
  // `host` (of `hostUid`, taking WATCH_CONTROL) registered `name` as `objectId`.
  void registered(ConnectionId host, uid_t hostUid, std::u16string_view name, uint32_t objectId,
                  std::vector<WatchOrder>* orders);
  // `connection` is gone: a watcher's hosts are told to stop; a host is forgotten.
  void closed(ConnectionId connection, std::vector<WatchOrder>* orders);

 private:
  struct Watch {
    uint32_t id = 0;
    uid_t uid = 0;
    bool all = false;
    std::set<std::u16string, std::less<>> names;
    uint32_t snaplen = 0;
    UniqueFd sendEnd;
    std::set<ConnectionId> hosts;
  };

  static bool mayWatch(uid_t watcher, uid_t owner) { return watcher == 0 || watcher == owner; }
  bool covers(const Watch& watch, uid_t hostUid, std::u16string_view name) const;
  // Start orders for `ids` of `host`, as many frames as the ids need; a descriptor that cannot
  // be copied leaves that host unwatched.
  void start(Watch* watch, ConnectionId host, const std::vector<uint32_t>& ids,
             std::vector<WatchOrder>* orders);

  std::map<ConnectionId, Watch> watches_;  // by the watcher's connection
  uint32_t nextId_ = 1;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_CALL_WATCHES_H_
