// ManagerSession: the manager's STATUS, LIST, LIST_OWNERS, WAIT and MONITOR requests over a
// connection of the session's own. Every reply is untrusted bytes: each is read through its
// payload's codec in the wire layer (listings through the one pager, client/list_pager.h), which
// bounds every read, and a reply that does not hold exactly what its kind promises closes the
// session with PROTOCOL_ERROR.
#include "ipcpoke/manager_session.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "client/list_pager.h"
#include "ipcpoke/call_watch.h"
#include "ipcpoke/parcel.h"
#include "wire/event_payload.h"
#include "wire/frame.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/service_name.h"
#include "wire/status_payload.h"

namespace ipcpoke {
namespace {

// A negative time-out means for ever; Deadline counts in int milliseconds, about 24 days, after
// which the waits below simply start another round.
int boundedMs(int timeoutMs) { return timeoutMs < 0 ? INT_MAX : timeoutMs; }

ManagerReach reachOf(const char* path, int error) {
  switch (error) {
    case ENAMETOOLONG:
      return ManagerReach::BAD_PATH;
    case ENOENT:
    case ENOTDIR:
      return ManagerReach::NO_SUCH_FILE;
    case EACCES:
    case EPERM:
      return ManagerReach::PERMISSION_DENIED;
    case EAGAIN:
    case ETIMEDOUT:
      return ManagerReach::NO_ANSWER;
    default:
      break;
  }
  // Connecting to a file that is not a socket is refused just like a socket nobody listens on;
  // only the file's type tells them apart.
  struct stat info;
  if (stat(path, &info) == 0 && !S_ISSOCK(info.st_mode)) return ManagerReach::NOT_A_SOCKET;
  return ManagerReach::REFUSED;
}

bool readString(const Parcel& parcel, String16* text, bool allowNull = false) {
  bool isNull = false;
  if (parcel.readString16(text, &isNull) != OK) return false;
  return allowNull || !isNull;
}

// A reply holding one String16 of text, with its status in the header.
status_t readTextReply(const Frame& reply, String16* text) {
  Parcel parcel;
  if (parcel.setData(reply.payload.data(), reply.payload.size()) != OK) return NO_MEMORY;
  if (!readString(parcel, text) || parcel.dataAvail() != 0) return PROTOCOL_ERROR;
  return OK;
}

}  // namespace

int platformTimeoutMs() { return requestTimeoutMs(); }

struct ManagerSession::State {
  ManagerConnection connection;

  // One request and its reply; any failure closes the connection.
  status_t ask(uint8_t kind, const Parcel* payload, Frame* reply, const Deadline& deadline) {
    if (!connection.isConnected()) return NOT_CONNECTED;
    UniqueFd unused;
    const uint8_t* data = payload ? payload->data() : nullptr;
    size_t size = payload ? payload->dataSize() : 0;
    return connection.request(kind, 0, data, size, reply, &unused, deadline);
  }

  status_t fail(status_t status) {
    connection.disconnect();
    return status;
  }

  // A listing through the one pager (client/list_pager.h); any failure closes the connection.
  template <typename ReadEntry>
  status_t pageThrough(uint8_t kind, size_t minEntryBytes, int timeoutMs, ReadEntry readEntry) {
    if (!connection.isConnected()) return NOT_CONNECTED;
    return pageThroughListing(&connection, kind, minEntryBytes, Deadline(timeoutMs),
                              [](size_t) {}, readEntry);
  }

  // A listing of names alone (LIST, LIST_ACTIVATABLE); empty on a failure.
  status_t listNamesOf(uint8_t kind, Vector<String16>* names, int timeoutMs) {
    names->clear();
    status_t status = pageThrough(
        kind, MIN_LISTED_NAME_BYTES, timeoutMs, [&](const Parcel& page) -> const String16* {
          String16 name;
          if (readListedName(page, &name) != OK) return nullptr;
          names->add(std::move(name));
          return &(*names)[names->size() - 1];
        });
    if (status != OK) names->clear();
    return status;
  }

  // A request answered with one text (RELOAD, POLICY): the reply's status, the text in `*text`.
  status_t askText(uint8_t kind, const Parcel* payload, String16* text, int timeoutMs) {
    Frame reply;
    status_t status = ask(kind, payload, &reply, Deadline(timeoutMs));
    if (status != OK) return status;
    if (reply.header.kind != (kind | FRAME_REPLY_BIT)) return fail(PROTOCOL_ERROR);
    status = readTextReply(reply, text);
    if (status != OK) return fail(status);
    return static_cast<status_t>(reply.header.arg);
  }
};

ManagerSession::ManagerSession() : state_(std::make_unique<State>()) {}
ManagerSession::~ManagerSession() = default;

ManagerReach ManagerSession::connect(const char* path, int timeoutMs) {
  int error = 0;
  if (state_->connection.connectTo(path, timeoutMs, &error) == OK) return ManagerReach::REACHED;
  if (path == nullptr || *path == '\0') return ManagerReach::BAD_PATH;
  return reachOf(path, error);
}

bool ManagerSession::isConnected() const { return state_->connection.isConnected(); }
int ManagerSession::fd() const { return state_->connection.isConnected() ? state_->connection.fd() : -1; }
void ManagerSession::close() { state_->connection.disconnect(); }

status_t ManagerSession::queryStatus(ManagerStatus* status, int timeoutMs) {
  Frame reply;
  status_t result = state_->ask(FRAME_STATUS, nullptr, &reply, Deadline(timeoutMs));
  if (result != OK) return result;
  if (static_cast<status_t>(reply.header.arg) != OK) {
    return state_->fail(static_cast<status_t>(reply.header.arg));
  }
  StatusPayload read;
  if (decodeStatusPayload(reply.payload.data(), reply.payload.size(), &read) != OK) {
    return state_->fail(PROTOCOL_ERROR);
  }
  status->pid = read.pid;
  status->uid = read.uid;
  status->uptimeSeconds = read.uptimeSeconds;
  status->connections = read.connections;
  status->names = read.names;
  status->monitors = read.monitors;
  status->maxConnections = read.maxConnections;
  status->maxConnectionsPerUid = read.maxConnectionsPerUid;
  status->maxQueuedBytes = read.maxQueuedBytes;
  status->maxQueuedFds = read.maxQueuedFds;
  status->maxNamesPerConnection = read.maxNamesPerConnection;
  return OK;
}

status_t ManagerSession::listNames(Vector<String16>* names, int timeoutMs) {
  return state_->listNamesOf(FRAME_LIST, names, timeoutMs);
}

status_t ManagerSession::listOwners(std::vector<ServiceOwner>* owners, int timeoutMs) {
  owners->clear();
  status_t status = state_->pageThrough(
      FRAME_LIST_OWNERS, MIN_OWNER_BYTES, timeoutMs, [&](const Parcel& page) -> const String16* {
        OwnerEntry entry;
        if (readOwnerEntry(page, &entry) != OK) return nullptr;
        ServiceOwner owner;
        owner.name = std::move(entry.name);
        owner.pid = entry.pid;
        owner.uid = entry.uid;
        owner.command = std::move(entry.command);
        owners->push_back(std::move(owner));
        return &owners->back().name;
      });
  if (status != OK) owners->clear();
  return status;
}

status_t ManagerSession::waitForNames(const Vector<String16>& names, int timeoutMs) {
  return waitEach(names, timeoutMs, false);
}

status_t ManagerSession::waitForNamesGone(const Vector<String16>& names, int timeoutMs) {
  return waitEach(names, timeoutMs, true);
}

status_t ManagerSession::waitEach(const Vector<String16>& names, int timeoutMs, bool gone) {
  uint8_t kind = gone ? FRAME_WAIT_GONE : FRAME_WAIT;
  ManagerConnection& connection = state_->connection;
  if (!connection.isConnected()) return NOT_CONNECTED;
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  Deadline deadline(boundedMs(timeoutMs));
  // Every WAIT goes out first; the manager answers each in turn as its name appears, so the last
  // answer comes when the last name is there.
  for (const String16& name : names) {
    Parcel request;
    request.writeString16(name);
    status_t status = connection.sendFrame(kind, 0, request.data(), request.dataSize(), deadline);
    if (status != OK) return state_->fail(status);
  }
  size_t answered = 0;
  while (answered < names.size()) {
    Frame reply;
    UniqueFd unused;
    status_t status = connection.readFrame(&reply, &unused, deadline);
    if (status == TIMED_OUT && timeoutMs < 0) {
      deadline = Deadline(INT_MAX);
      continue;
    }
    if (status != OK) return state_->fail(status);
    if (reply.header.kind != (kind | FRAME_REPLY_BIT)) return state_->fail(PROTOCOL_ERROR);
    status = static_cast<status_t>(reply.header.arg);
    if (status != OK) return state_->fail(status);
    ++answered;
  }
  return OK;
}

status_t ManagerSession::startMonitor(int timeoutMs) {
  Frame reply;
  status_t status = state_->ask(FRAME_MONITOR, nullptr, &reply, Deadline(timeoutMs));
  if (status != OK) return status;
  status = static_cast<status_t>(reply.header.arg);
  return status == OK ? OK : state_->fail(status);
}

status_t ManagerSession::watchCalls(const Vector<String16>& names, uint32_t snaplen,
                                    int timeoutMs, CallWatch* watch) {
  if (snaplen > MAX_CALL_SNAPLEN) return BAD_VALUE;
  for (const String16& name : names) {
    if (checkServiceName(name.view()) != OK) return BAD_VALUE;
  }
  Parcel request;
  request.writeInt32(int32_t(snaplen));
  request.writeInt32(int32_t(names.size()));
  for (const String16& name : names) request.writeString16(name);
  if (request.errorCheck() != OK || request.dataSize() > MAX_MANAGER_REQUEST) return BAD_VALUE;
  if (!state_->connection.isConnected()) return NOT_CONNECTED;
  Frame reply;
  UniqueFd socket;
  status_t status = state_->connection.request(FRAME_WATCH, 0, request.data(), request.dataSize(),
                                               &reply, &socket, Deadline(timeoutMs));
  if (status != OK) return status;
  status = static_cast<status_t>(reply.header.arg);
  if (status != OK) return state_->fail(status);
  if (!socket.valid()) return state_->fail(LIMIT_REACHED);
  watch->adopt(socket.release());
  return OK;
}

status_t ManagerSession::nextEvent(ManagerEventRecord* event, int timeoutMs) {
  ManagerConnection& connection = state_->connection;
  if (!connection.isConnected()) return NOT_CONNECTED;
  Deadline deadline(boundedMs(timeoutMs));
  Frame frame;
  for (;;) {
    UniqueFd unused;
    status_t status = connection.readFrame(&frame, &unused, deadline);
    // Only the wait ran out; the stream is intact.
    if (status == TIMED_OUT) return TIMED_OUT;
    if (status != OK) return state_->fail(status);
    if (frame.header.kind != FRAME_EVENT) return state_->fail(PROTOCOL_ERROR);
    // Codes a later manager adds are passed over.
    if (frame.header.arg >= 1 && frame.header.arg <= LAST_EVENT_CODE) break;
  }
  EventPayload payload;
  status_t decoded = decodeEventPayload(frame.payload.data(), frame.payload.size(), &payload);
  if (decoded != OK) return state_->fail(decoded);
  event->type = static_cast<ManagerEventType>(frame.header.arg);
  event->seconds = static_cast<int64_t>(payload.seconds);
  event->microseconds = payload.microseconds;
  event->uid = payload.uid;
  event->pid = payload.pid;
  event->status = payload.status;
  event->names = payload.names;
  event->hasName = payload.hasName;
  event->name = std::move(payload.name);
  event->reason = std::move(payload.reason);
  return OK;
}

status_t ManagerSession::reload(String16* errors, int timeoutMs) {
  return state_->askText(FRAME_RELOAD, nullptr, errors, timeoutMs);
}

status_t ManagerSession::queryPolicy(const String16* name, String16* text, int timeoutMs) {
  Parcel request;
  if (name != nullptr) {
    if (checkServiceName(name->view()) != OK) return BAD_VALUE;
    request.writeString16(*name);
  } else {
    request.writeNullString16();
  }
  return state_->askText(FRAME_POLICY, &request, text, timeoutMs);
}

status_t ManagerSession::listActivatable(Vector<String16>* names, int timeoutMs) {
  return state_->listNamesOf(FRAME_LIST_ACTIVATABLE, names, timeoutMs);
}

}  // namespace ipcpoke
