// The Manager's reports: to the program's EventSink, and as EVENT frames to the monitors.
#include "manager/manager.h"

#include <string>
#include <vector>

#include "manager/peer_state.h"
#include "manager/reply_frames.h"
#include "wire/event_payload.h"

namespace ipcpoke {

void Manager::emit(const ManagerEvent& event) {
  if (onEvent_) onEvent_(event);
  broadcast(event);
}

void Manager::broadcast(const ManagerEvent& event) {
  if (monitors_.empty()) return;
  // The kinds a monitor sees are numbered by their EVENT code (manager.h).
  uint32_t code = uint32_t(event.kind);
  if (code < 1 || code > LAST_EVENT_CODE) return;
  std::vector<uint8_t> bytes = eventFrame(event);
  // Queued by hand rather than through queueFrame: dropping a monitor that cannot keep up reports
  // an event of its own, which must not reach this loop while it walks the monitors.
  std::vector<ConnectionId> overflowed;
  for (ConnectionId id : monitors_) {
    Connection* monitor = findConnection(id);
    if (monitor == nullptr) continue;
    size_t cost = bytes.size() + FRAME_BOOKKEEPING;
    if (monitor->queuedBytes + cost > limits_.maxQueuedBytes ||
        !budget_.mayTakeBytes(monitor->uid, cost)) {
      overflowed.push_back(id);
      continue;
    }
    chargeQueued(monitor, cost);
    monitor->peer.out().push(bytes, UniqueFd(), cost);
    if (!monitor->dirty) {
      monitor->dirty = true;
      dirty_.push_back(monitor->id);
    }
  }
  for (ConnectionId id : overflowed) {
    if (Connection* monitor = findConnection(id)) {
      dropConnection(monitor, ManagerEventKind::PEER_DROPPED, "not reading its replies");
    }
  }
}

void Manager::reportNamesGone(Connection* connection, const char* reason) {
  if (monitors_.empty()) return;
  // Copied first: the events go out while the registry still holds the names.
  std::vector<std::u16string> names;
  registry_.visitNamesOf(connection->id, [&](const std::u16string& name) { names.push_back(name); });
  for (const std::u16string& name : names) {
    ManagerEvent event = eventAbout(ManagerEventKind::NAME_GONE, *connection);
    event.name = name;
    event.reason = reason;
    broadcast(event);
  }
}

ManagerEvent Manager::eventAbout(ManagerEventKind kind, const Connection& connection) {
  ManagerEvent event;
  event.kind = kind;
  event.uid = connection.uid;
  event.pid = connection.pid;
  return event;
}

}  // namespace ipcpoke
