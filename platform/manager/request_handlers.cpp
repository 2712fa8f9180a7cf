// The Manager's requests: LOOKUP (with the lookups held for an activation), LIST, LIST_OWNERS,
// REGISTER, STATUS, WAIT and WAIT_GONE with the release of their waiters, MONITOR, WATCH and
// WATCH_CONTROL. Policy, reloading and activation listings are manager_config.cpp's.
#include "manager/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/payload_codec.h"
#include "manager/peer_state.h"
#include "manager/reply_frames.h"
#include "wire/connect_payload.h"
#include "wire/list_page.h"
#include "wire/lookup_host.h"
#include "wire/status_payload.h"

namespace ipcpoke {

namespace {

// The kernel keeps a process's command name to 15 bytes.
constexpr size_t MAX_COMMAND_BYTES = 15;

}  // namespace

bool Manager::handleFrame(Connection* connection, Frame& frame) {
  const FrameHeader& header = frame.header;
  bool knownKind = header.kind == FRAME_LOOKUP || header.kind == FRAME_LIST ||
                   header.kind == FRAME_REGISTER || header.kind == FRAME_STATUS ||
                   header.kind == FRAME_LIST_OWNERS || header.kind == FRAME_WAIT ||
                   header.kind == FRAME_MONITOR || header.kind == FRAME_WAIT_GONE ||
                   header.kind == FRAME_RELOAD || header.kind == FRAME_POLICY ||
                   header.kind == FRAME_LIST_ACTIVATABLE || header.kind == FRAME_WATCH ||
                   header.kind == FRAME_WATCH_CONTROL;
  if (!knownKind) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "unexpected frame kind");
    return false;
  }
  if (header.flags != 0 || (header.kind != FRAME_REGISTER && header.arg != 0)) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "bad frame header fields");
    return false;
  }
  // The decoder has already held these two to an empty payload.
  if (header.kind == FRAME_STATUS) return handleStatus(connection);
  if (header.kind == FRAME_MONITOR) return handleMonitor(connection);
  if (header.kind == FRAME_RELOAD) return handleReload(connection);
  if (header.kind == FRAME_WATCH) return handleWatch(connection, frame);
  if (header.kind == FRAME_WATCH_CONTROL) return handleWatchNotice(connection);
  std::u16string name;
  bool isNull = false;
  if (decodeNamePayload(frame.payload.data(), frame.payload.size(), &name, &isNull) != OK) {
    dropConnection(connection, ManagerEventKind::PEER_DROPPED, "malformed name payload");
    return false;
  }
  switch (header.kind) {
    case FRAME_LOOKUP:
      return handleLookup(connection, name, isNull);
    case FRAME_LIST:
      return handleList(connection, name, isNull);
    case FRAME_LIST_OWNERS:
      return handleListOwners(connection, name, isNull);
    case FRAME_WAIT:
      return handleWait(connection, name, isNull, false);
    case FRAME_WAIT_GONE:
      return handleWait(connection, name, isNull, true);
    case FRAME_POLICY:
      return handlePolicy(connection, name, isNull);
    case FRAME_LIST_ACTIVATABLE:
      return handleListActivatable(connection, name, isNull);
    default:
      return handleRegister(connection, name, isNull, header.arg);
  }
}

bool Manager::refuseLookup(Connection* connection, const std::u16string& name, status_t status) {
  ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP_REFUSED, *connection);
  event.name = name;
  event.status = status;
  emit(event);
  if (connection->dead) return false;
  return queueReply(connection, FRAME_LOOKUP_REPLY, status);
}

bool Manager::handleLookup(Connection* connection, const std::u16string& name, bool isNull) {
  if (!monitors_.empty()) {
    // Told before the answer is queued, so a monitor sees the lookup before anything it causes.
    const Registration* found = isNull ? nullptr : registry_.findName(name);
    ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP, *connection);
    event.name = name;
    event.status = found != nullptr ? OK : NAME_NOT_FOUND;
    broadcast(event);
    if (connection->dead) return false;
  }
  if (!isNull && config_->policy.limitsLookups()) {
    PolicyDecision decision = decide(*connection, name, PolicyAction::LOOKUP);
    if (!decision.allowed) {
      std::string reason = "decided by " + decision.where;
      ManagerEvent event = eventAbout(ManagerEventKind::LOOKUP_REFUSED, *connection);
      event.name = name;
      event.status = PERMISSION_DENIED;
      event.reason = reason.c_str();
      emit(event);
      if (connection->dead) return false;
      return queueReply(connection, FRAME_LOOKUP_REPLY, PERMISSION_DENIED);
    }
  }
  const Registration* registration = isNull ? nullptr : registry_.findName(name);
  Connection* target = registration ? findConnection(registration->connection) : nullptr;
  if (target == nullptr) {
    bool alive = true;
    if (!isNull && activateFor(connection, name, &alive)) return alive;
    return queueReply(connection, FRAME_LOOKUP_REPLY, NAME_NOT_FOUND);
  }
  size_t ownFds = target == connection ? 2 : 1;
  // A requester with its descriptors still queued gets the answer without one; only its queued
  // bytes, which a reader never leaves behind, get it dropped.
  size_t queuedFds = connection->peer.out().queuedFds();
  if (queuedFds + ownFds > limits_.maxQueuedFds) {
    return refuseLookup(connection, name, LIMIT_REACHED);
  }
  if (!budget_.isReserved(connection->uid)) {
    if (queuedFds + connection->peer.inFlightFds() + 1 > limits_.maxHeldFdsPerConnection) {
      settleInFlight(connection);
    }
    if (queuedFds + connection->peer.inFlightFds() + 1 > limits_.maxHeldFdsPerConnection ||
        !mayCharge(connection->uid, 1) ||
        !budget_.mayTakeBytes(connection->uid, FRAME_HEADER_SIZE + FRAME_BOOKKEEPING)) {
      return refuseLookup(connection, name, LIMIT_REACHED);
    }
  }
  // A registrant that does not take its CONNECT frames costs its clients an answer, not its
  // registration: the manager cannot tell a wedged service from a busy one. That holds for a
  // registrant whose uid is charged too (one a policy lets register): its uid's bounds are
  // checked here, so that queueing the CONNECT cannot drop it.
  size_t connectCost = FRAME_HEADER_SIZE + CONNECT_PAYLOAD_SIZE + FRAME_BOOKKEEPING;
  // The service's end of a client without reserved room is charged to the account of all such
  // ends (peer_state.h), the others to the registrant's uid.
  bool chargedEnd = target != connection && !budget_.isReserved(connection->uid);
  if (target != connection &&
      (target->peer.out().queuedFds() >= limits_.maxQueuedFds ||
       target->queuedBytes + connectCost > limits_.maxQueuedBytes ||
       (chargedEnd ? !budget_.mayTakeDescriptors(SERVICE_ENDS_ACCOUNT, 1)
                   : !mayCharge(target->uid, 1)) ||
       !budget_.mayTakeBytes(target->uid, connectCost))) {
    return refuseLookup(connection, name, LIMIT_REACHED);
  }
  UniqueFd serviceEnd;
  UniqueFd clientEnd;
  if (int error = pairs_->take(&serviceEnd, &clientEnd)) {
    status_t status = (error == EMFILE || error == ENFILE) ? LIMIT_REACHED : NO_MEMORY;
    return refuseLookup(connection, name, status);
  }
  if (target != connection) {
    // The client is answered first: it is waiting, and its first transaction can already be on
    // its way while the service is still being woken for CONNECT. The check above leaves room
    // for the CONNECT frame, so queueing it cannot fail.
    std::vector<uint8_t> connect = encodeConnectFrame(
        registration->objectId, {connection->uid, connection->gid, connection->pid});
    if (!queueFrame(connection,
                    encodeFoundLookupReply({int32_t(target->pid), uint32_t(target->id)}),
                    std::move(clientEnd))) {
      return false;
    }
    queueFrame(target, std::move(connect), std::move(serviceEnd), chargedEnd);
    return true;
  }
  if (!queueFrame(target,
                  encodeConnectFrame(registration->objectId,
                                     {connection->uid, connection->gid, connection->pid}),
                  std::move(serviceEnd))) {
    return false;
  }
  return queueFrame(connection,
                    encodeFoundLookupReply({int32_t(target->pid), uint32_t(target->id)}),
                    std::move(clientEnd));
}

bool Manager::handleList(Connection* connection, const std::u16string& after, bool fromStart) {
  ListPageWriter page;
  bool more = registry_.visitNamesAfter(after, fromStart, [&](const std::u16string& name) {
    return !mayLookUp(*connection, name) || page.addName(name);
  });
  return queueFrame(connection, std::move(page).finish(FRAME_LIST_REPLY, more), UniqueFd());
}

bool Manager::handleRegister(Connection* connection, const std::u16string& name, bool isNull,
                             uint32_t objectId) {
  status_t status;
  std::string decidedBy;
  PolicyDecision decision;
  if (!isNull) decision = decide(*connection, name, PolicyAction::REGISTER);
  if (!isNull && !decision.allowed) {
    status = PERMISSION_DENIED;
    decidedBy = "decided by " + decision.where;
  } else if (isNull) {
    status = BAD_VALUE;
  } else {
    status = registry_.addName(name, connection->id, objectId, limits_.maxNamesPerConnection);
  }
  if (status == OK) noteCommand(connection);
  ManagerEvent event = eventAbout(
      status == OK ? ManagerEventKind::REGISTERED : ManagerEventKind::REGISTRATION_REFUSED,
      *connection);
  event.name = name;
  event.status = status;
  event.reason = decidedBy.c_str();
  emit(event);
  if (connection->dead) return false;
  if (status == OK) {
    if (activator_) activator_->nameRegistered(name);
    releaseWaiters(name, false);
  }
  if (status == OK && connection->takesWatch && !watches_.empty()) {
    std::vector<WatchOrder> orders;
    watches_.registered(connection->id, connection->uid, name, objectId, &orders);
    sendWatchOrders(&orders);
    if (connection->dead) return false;
  }
  return queueReply(connection, FRAME_REGISTER_REPLY, status);
}

void Manager::noteCommand(Connection* connection) {
  if (connection->commandKnown) return;
  connection->commandKnown = true;
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/comm", int(connection->pid));
  UniqueFd file(moveAboveStandardStreams(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
  if (!file.valid()) return;
  char text[MAX_COMMAND_BYTES + 2];
  ssize_t length = read(file.get(), text, sizeof(text));
  if (length <= 0) return;
  while (length > 0 && text[length - 1] == '\n') --length;
  // The kernel's name is bytes; each byte becomes one unit, and a client turns them back.
  for (ssize_t i = 0; i < length && size_t(i) < MAX_COMMAND_BYTES; ++i) {
    connection->command.push_back(char16_t(uint8_t(text[i])));
  }
}

bool Manager::handleListOwners(Connection* connection, const std::u16string& after,
                               bool fromStart) {
  ListPageWriter page;
  bool more = registry_.visitAfter(
      after, fromStart, [&](const std::u16string& name, const Registration& registration) {
        if (!mayLookUp(*connection, name)) return true;
        const Connection* owner = findConnection(registration.connection);
        std::u16string_view command = owner ? std::u16string_view(owner->command) : u"";
        return page.addOwner(name, owner ? int32_t(owner->pid) : 0,
                             owner ? int32_t(owner->uid) : -1, command);
      });
  return queueFrame(connection, std::move(page).finish(FRAME_LIST_OWNERS_REPLY, more), UniqueFd());
}

bool Manager::handleStatus(Connection* connection) {
  auto word = [](size_t value) { return uint32_t(std::min<size_t>(value, INT32_MAX)); };
  StatusPayload status;
  status.pid = int32_t(getpid());
  status.uid = uint32_t(ownUid_);
  status.uptimeSeconds = uint32_t(std::min<int64_t>((clock_->nowMs() - startMs_) / 1000, INT32_MAX));
  status.connections = uint32_t(liveConnections_);
  status.names = uint32_t(registry_.nameCount());
  status.monitors = uint32_t(monitors_.size());
  status.maxConnections = word(limits_.maxConnections);
  status.maxConnectionsPerUid = word(limits_.maxConnectionsPerUid);
  status.maxQueuedBytes = word(limits_.maxQueuedBytes);
  status.maxQueuedFds = word(limits_.maxQueuedFds);
  status.maxNamesPerConnection = word(limits_.maxNamesPerConnection);
  // Its presence tells a service process that this manager takes its WATCH_CONTROL notice.
  status.watches = uint32_t(watches_.size());
  return queueFrame(connection, encodeStatusReply(status), UniqueFd());
}

bool Manager::handleWait(Connection* connection, const std::u16string& name, bool isNull,
                         bool gone) {
  uint8_t replyKind = gone ? FRAME_WAIT_GONE_REPLY : FRAME_WAIT_REPLY;
  if (isNull || Registry::validateName(name) != OK) {
    return queueReply(connection, replyKind, BAD_VALUE);
  }
  // Whether a name is there is for those who may look it up.
  if (!mayLookUp(*connection, name)) return queueReply(connection, replyKind, PERMISSION_DENIED);
  // A WAIT is answered at once for a registered name, a WAIT_GONE for one that is not.
  if ((registry_.findName(name) != nullptr) != gone) return queueReply(connection, replyKind, OK);
  connection->waiting = true;
  connection->waitGone = gone;
  connection->waitName = name;
  (gone ? goneWaiters_ : waiters_)[name].push_back(connection->id);
  return true;
}

void Manager::releaseGoneWaiters(Connection* owner) {
  // Nobody waits for a name to go far more often than somebody does: then nothing is copied.
  if (goneWaiters_.empty()) return;
  std::vector<std::u16string> names;
  registry_.visitNamesOf(owner->id, [&](const std::u16string& name) {
    if (goneWaiters_.count(name) != 0) names.push_back(name);
  });
  registry_.removeConnection(owner->id);
  for (const std::u16string& name : names) releaseWaiters(name, true);
}

void Manager::releaseWaiters(const std::u16string& name, bool gone) {
  auto& waiters = gone ? goneWaiters_ : waiters_;
  auto found = waiters.find(name);
  if (found == waiters.end()) return;
  std::vector<ConnectionId> ids = std::move(found->second);
  waiters.erase(found);
  for (ConnectionId id : ids) {
    Connection* waiter = findConnection(id);
    if (waiter == nullptr || waiter->dead || !waiter->waiting || waiter->waitGone != gone) {
      continue;
    }
    waiter->waiting = false;
    waiter->waitName.clear();
    if (waiter->lookupHeld) {
      // Looked up afresh, now that the name is there: the policy and the limits as for any.
      waiter->lookupHeld = false;
      if (!handleLookup(waiter, name, false) || waiter->dead) continue;
    } else if (!queueReply(waiter, gone ? FRAME_WAIT_GONE_REPLY : FRAME_WAIT_REPLY, OK)) {
      continue;
    }
    released_.push_back(id);
  }
}

bool Manager::activateFor(Connection* connection, const std::u16string& name, bool* alive) {
  const ActivatableService* service = activator_ ? config_->services.find(name) : nullptr;
  if (service == nullptr) return false;
  status_t status = OK;
  if (!activator_->isStarting(name)) {
    // The files cannot grant what the policy refuses: a start whose user may not register the
    // name would only run into the time-out.
    PolicySubject user;
    user.uid = service->uid;
    user.gid = service->gid;
    std::vector<gid_t> groups = service->groups;
    user.groups = [groups]() { return groups; };
    PolicyDecision decision =
        config_->policy.decide(name, PolicyAction::REGISTER, user, ownUid_);
    if (!decision.allowed) {
      ActivationReport report;
      report.kind = ActivationReport::FAILED;
      report.name = name;
      report.file = service->file;
      report.uid = service->uid;
      report.status = ACTIVATION_FAILED_STATUS;
      report.reason = "not started: the policy does not let its user register the name (" +
                      decision.where + ")";
      reportActivation(report);
      status = ACTIVATION_FAILED_STATUS;
    } else {
      status = activator_->request(*service, name);
    }
  }
  if (connection->dead) {
    *alive = false;
    return true;
  }
  if (status != OK) {
    *alive = queueReply(connection, FRAME_LOOKUP_REPLY, status);
    return true;
  }
  // Held like a WAIT, so the replies keep the order of the requests.
  connection->waiting = true;
  connection->waitGone = false;
  connection->lookupHeld = true;
  connection->waitName = name;
  waiters_[name].push_back(connection->id);
  *alive = true;
  return true;
}

void Manager::failHeldLookups(const std::vector<std::u16string>& names, status_t status) {
  for (const std::u16string& name : names) {
    auto found = waiters_.find(name);
    if (found == waiters_.end()) continue;
    // Taken out first: answering one waiter can drop others (a monitor past its queue, a host
    // sent watch orders), which takes them out of this same list.
    std::vector<ConnectionId> ids = std::move(found->second);
    found->second.clear();
    std::vector<ConnectionId> kept;
    for (ConnectionId id : ids) {
      Connection* waiter = findConnection(id);
      if (waiter == nullptr || !waiter->waiting) continue;
      if (!waiter->lookupHeld) {
        kept.push_back(id);  // a WAIT goes on waiting
        continue;
      }
      waiter->waiting = false;
      waiter->lookupHeld = false;
      waiter->waitName.clear();
      if (queueReply(waiter, FRAME_LOOKUP_REPLY, status)) released_.push_back(id);
    }
    // The WAITs go on waiting, before any that came meanwhile.
    std::vector<ConnectionId>& waiting = waiters_[name];
    kept.insert(kept.end(), waiting.begin(), waiting.end());
    if (kept.empty()) {
      waiters_.erase(name);
    } else {
      waiting = std::move(kept);
    }
  }
}

bool Manager::handleMonitor(Connection* connection) {
  if (connection->uid != ownUid_ && connection->uid != 0) {
    return queueReply(connection, FRAME_MONITOR_REPLY, PERMISSION_DENIED);
  }
  if (!connection->monitoring) {
    connection->monitoring = true;
    monitors_.push_back(connection->id);
  }
  return queueReply(connection, FRAME_MONITOR_REPLY, OK);
}

bool Manager::handleWatch(Connection* connection, const Frame& frame) {
  auto hostOf = [this](ConnectionId id) {
    WatchHost host;
    if (Connection* found = findConnection(id)) host = {true, found->uid, found->takesWatch};
    return host;
  };
  UniqueFd watcherEnd;
  std::vector<WatchOrder> orders;
  // Watching is for root and this manager's uid: they own the services the built-in rule lets
  // register, and no other uid may take up the watches they have.
  status_t status = budget_.isReserved(connection->uid)
                        ? watches_.open(connection->id, connection->uid, frame.payload.data(),
                                        frame.payload.size(), registry_, hostOf, &watcherEnd,
                                        &orders)
                        : PERMISSION_DENIED;
  bool kept = queueFrame(connection, frameWithoutPayload(FRAME_WATCH_REPLY, uint32_t(status)),
                         std::move(watcherEnd));
  sendWatchOrders(&orders);
  return kept && !connection->dead;
}

bool Manager::handleWatchNotice(Connection* connection) {
  // Not answered. Names registered before it came are watched from now on.
  connection->takesWatch = true;
  if (watches_.empty()) return true;
  std::vector<WatchOrder> orders;
  registry_.visitNamesOf(connection->id, [&](const std::u16string& name) {
    if (const Registration* registration = registry_.findName(name)) {
      watches_.registered(connection->id, connection->uid, name, registration->objectId, &orders);
    }
  });
  sendWatchOrders(&orders);
  return !connection->dead;
}

void Manager::sendWatchOrders(std::vector<WatchOrder>* orders) {
  for (WatchOrder& order : *orders) {
    if (Connection* host = findConnection(order.to)) {
      queueFrame(host, std::move(order.frame), std::move(order.fd));
    }
  }
}

}  // namespace ipcpoke
