#include "manager/call_watches.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errno_status.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string16.h"
#include "manager/payload_codec.h"
#include "wire/call_record.h"
#include "wire/frame.h"

namespace ipcpoke {
namespace {

std::vector<uint8_t> controlFrame(uint32_t watchId, uint32_t snaplen, const uint32_t* ids,
                                  size_t count) {
  std::vector<uint8_t> bytes(FRAME_HEADER_SIZE);
  if (ids != nullptr) {
    appendInt32(&bytes, int32_t(snaplen));
    appendInt32(&bytes, int32_t(count));
    for (size_t i = 0; i < count; ++i) appendInt32(&bytes, int32_t(ids[i]));
  }
  FrameHeader header;
  header.kind = FRAME_WATCH_CONTROL;
  header.arg = watchId;
  header.length = uint32_t(bytes.size() - FRAME_HEADER_SIZE);
  encodeFrameHeader(header, bytes.data());
  return bytes;
}

}  // namespace

bool CallWatches::covers(const Watch& watch, uid_t hostUid, std::u16string_view name) const {
  if (!mayWatch(watch.uid, hostUid)) return false;
  return watch.all || watch.names.find(name) != watch.names.end();
}

status_t CallWatches::open(ConnectionId watcher, uid_t uid, const uint8_t* payload, size_t size,
                           const Registry& registry, const HostOf& hostOf, UniqueFd* watcherEnd,
                           std::vector<WatchOrder>* orders) {
  // int32 snap length, int32 count, then that many names.
  Parcel request;
  int32_t snaplen = 0;
  int32_t count = 0;
  if (request.setData(payload, size) != OK || request.readInt32(&snaplen) != OK ||
      request.readInt32(&count) != OK || snaplen < 0 || uint32_t(snaplen) > MAX_SNAPLEN ||
      count < 0) {
    return BAD_VALUE;
  }
  Watch watch;
  watch.uid = uid;
  watch.snaplen = uint32_t(snaplen);
  watch.all = count == 0;
  for (int32_t i = 0; i < count; ++i) {
    String16 name;
    bool isNull = true;
    if (request.readString16(&name, &isNull) != OK || isNull ||
        Registry::validateName(name.view()) != OK) {
      return BAD_VALUE;
    }
    watch.names.emplace(name.view());
  }
  if (request.dataAvail() != 0) return BAD_VALUE;
  if (watches_.count(watcher) != 0) return ALREADY_EXISTS;
  if (watches_.size() >= MAX_WATCHERS) return LIMIT_REACHED;

  // Which registered services the watch covers now, by host; a named one this uid may not watch
  // refuses the whole watch.
  std::map<ConnectionId, std::vector<uint32_t>> covered;
  auto consider = [&](const std::u16string& name, const Registration& registration) {
    WatchHost host = hostOf(registration.connection);
    if (!host.live) return true;
    if (!mayWatch(uid, host.uid)) return watch.all;
    if (host.takesWatch) covered[registration.connection].push_back(registration.objectId);
    (void)name;
    return true;
  };
  if (watch.all) {
    registry.visitAfter(u"", true, consider);
  } else {
    for (const std::u16string& name : watch.names) {
      const Registration* registration = registry.findName(name);
      if (registration != nullptr && !consider(name, *registration)) return PERMISSION_DENIED;
    }
  }

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) return statusFromErrno(errno);
  UniqueFd receiving(moveAboveStandardStreams(ends[0]));
  watch.sendEnd.reset(moveAboveStandardStreams(ends[1]));
  if (!receiving.valid() || !watch.sendEnd.valid()) return NO_MEMORY;
  // Records go one way only: the watcher cannot send to the hosts' end, nor they read it.
  shutdown(receiving.get(), SHUT_WR);
  shutdown(watch.sendEnd.get(), SHUT_RD);
  int buffer = WATCH_BUFFER_BYTES;
  if (setsockopt(watch.sendEnd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer)) != 0) {
    setsockopt(watch.sendEnd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  }
  watch.id = nextId_++;
  if (nextId_ == 0) nextId_ = 1;
  Watch& opened = watches_[watcher] = std::move(watch);
  for (const auto& [host, ids] : covered) start(&opened, host, ids, orders);
  *watcherEnd = std::move(receiving);
  return OK;
}

void CallWatches::start(Watch* watch, ConnectionId host, const std::vector<uint32_t>& ids,
                        std::vector<WatchOrder>* orders) {
  for (size_t first = 0; first < ids.size(); first += MAX_WATCH_CONTROL_IDS) {
    size_t count = std::min(MAX_WATCH_CONTROL_IDS, ids.size() - first);
    WatchOrder order;
    order.to = host;
    order.fd.reset(fcntl(watch->sendEnd.get(), F_DUPFD_CLOEXEC, 3));
    if (!order.fd.valid()) return;
    order.frame = controlFrame(watch->id, watch->snaplen, ids.data() + first, count);
    orders->push_back(std::move(order));
    watch->hosts.insert(host);
  }
}

void CallWatches::registered(ConnectionId host, uid_t hostUid, std::u16string_view name,
                             uint32_t objectId, std::vector<WatchOrder>* orders) {
  std::vector<uint32_t> ids = {objectId};
  for (auto& [watcher, watch] : watches_) {
    if (covers(watch, hostUid, name)) start(&watch, host, ids, orders);
  }
}

void CallWatches::closed(ConnectionId connection, std::vector<WatchOrder>* orders) {
  auto found = watches_.find(connection);
  if (found != watches_.end()) {
    for (ConnectionId host : found->second.hosts) {
      WatchOrder order;
      order.to = host;
      order.frame = controlFrame(found->second.id, 0, nullptr, 0);
      orders->push_back(std::move(order));
    }
    watches_.erase(found);
  }
  for (auto& [watcher, watch] : watches_) watch.hosts.erase(connection);
}

}  // namespace ipcpoke
