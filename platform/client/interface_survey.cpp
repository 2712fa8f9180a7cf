// queryInterfaceNames: the interface-name query sent to many services at once.
//
// Lookups go out on one manager connection in batches, and each answer brings a service
// connection on which the query is sent at once. One epoll set then waits on the manager and every
// open service connection together, so a service that never answers costs only its own slot until
// the one deadline for the whole survey.
//
// Three bounds keep a listing of any size from being refused by the manager:
// - A batch of lookups goes out only once every answer of the previous one has been read. The
//   manager counts the descriptors it sent a connection of an ordinary uid until it sees that
//   connection's socket read to its end; a sliding window never lets it see that, and lookups
//   past its count are answered LIMIT_REACHED. Whole batches read to the end before the next are
//   exactly what it can settle.
// - Queries sent and not yet answered are bounded too: each is a CONNECT the hosting process has
//   to take, and the manager refuses lookups of a host with a full queue of them. A query
//   unanswered for STALLED_QUERY_MS stops counting, so a service that never answers cannot hold
//   the rest of the listing back; it keeps its descriptor until the deadline.
// - Open service connections stay within the process's descriptors.
// A lookup the manager still refuses with LIMIT_REACHED (a host that fell behind, other clients
// of the same host) is asked again after a pause that doubles each time, until the deadline: a
// host that stalls for a moment costs the listing that moment, not its names.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <unordered_map>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "wire/frame.h"
#include "transport/frame_writer.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/socket_io.h"

namespace ipcpoke {
namespace {

// Lookups of one batch: half of the descriptors the manager lets an ordinary uid's connection
// hold unread (64), so the batches settle its count at every second one.
constexpr size_t LOOKUP_BATCH = 32;
// Lookups and queries still to be taken by their hosts: well under the 256 CONNECT frames the
// manager queues for one host.
constexpr size_t QUERIES_IN_FLIGHT = 192;
// A query unanswered this long no longer holds a place among QUERIES_IN_FLIGHT.
constexpr int64_t STALLED_QUERY_MS = 100;
// The first and the longest pause before a refused lookup is asked again.
constexpr int64_t FIRST_RETRY_MS = 10;
constexpr int64_t LONGEST_RETRY_MS = 400;
constexpr size_t MAX_OPEN_SERVICES = 4096;
// Descriptors left to the rest of the process.
constexpr size_t SPARE_DESCRIPTORS = 64;
constexpr int EVENTS_PER_WAIT = 256;
constexpr uint64_t MANAGER_TAG = UINT64_MAX;

struct Query {
  size_t index;
  uint64_t serial;  // tells this query from a later one that gets the same descriptor
  bool counted = true;  // holds a place among QUERIES_IN_FLIGHT
  UniqueFd fd;
  FrameDecoder decoder{FrameRole::CLIENT};
};

size_t openBudget() {
  rlimit limit;
  size_t budget = MAX_OPEN_SERVICES;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    size_t soft = static_cast<size_t>(limit.rlim_cur);
    budget = soft > SPARE_DESCRIPTORS * 2 ? std::min(budget, soft - SPARE_DESCRIPTORS) : 16;
  }
  return budget;
}

// Reads the reply on a service connection. True when the query is settled either way.
bool readReply(Query* query, Vector<String16>* interfaces, std::vector<bool>* answered) {
  size_t capacity = 0;
  uint8_t* space = query->decoder.writableSpace(&capacity);
  if (space == nullptr || capacity == 0) return true;
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(query->fd.get(), space, capacity, &fds, 1, &truncated, MSG_DONTWAIT);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return false;
  if (n <= 0 || !fds.empty() || truncated) return true;
  query->decoder.commit(static_cast<size_t>(n));
  Frame frame;
  status_t status = query->decoder.nextFrame(&frame);
  if (status == NOT_ENOUGH_DATA) return false;
  if (status != OK || frame.header.kind != FRAME_REPLY ||
      static_cast<status_t>(frame.header.arg) != OK) {
    return true;
  }
  Parcel reply;
  if (reply.setData(frame.payload.data(), frame.payload.size()) != OK) return true;
  String16 name;
  if (reply.readString16(&name) != OK) return true;
  (*interfaces)[query->index] = std::move(name);
  (*answered)[query->index] = true;
  return true;
}

}  // namespace

void queryInterfaceNames(const char* path, const Vector<String16>& names, int timeoutMs,
                         Vector<String16>* interfaces, std::vector<bool>* answered) {
  interfaces->clear();
  interfaces->reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) interfaces->add(String16());
  answered->assign(names.size(), false);
  if (names.isEmpty()) return;

  Deadline deadline(timeoutMs);
  ManagerConnection manager;
  if (manager.connectTo(path, timeoutMs) != OK) return;
  UniqueFd epoll(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  if (!epoll.valid()) return;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = MANAGER_TAG;
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, manager.fd(), &event) != 0) return;

  size_t budget = openBudget();
  std::deque<size_t> lookups;  // names looked up and not yet answered, in order
  std::unordered_map<int, std::unique_ptr<Query>> open;
  struct Sent {
    int64_t atMs;
    int fd;
    uint64_t serial;
  };
  std::deque<Sent> sent;  // counted queries in the order they went out
  size_t counted = 0;
  uint64_t serial = 0;
  size_t next = 0;
  bool managerUp = true;
  std::vector<uint8_t> frames;  // the LOOKUP frames of one batch
  struct Retry {
    int64_t dueMs;
    size_t index;
    bool operator>(const Retry& other) const { return dueMs > other.dueMs; }
  };
  std::priority_queue<Retry, std::vector<Retry>, std::greater<Retry>> retries;
  std::vector<int64_t> pauses(names.size(), FIRST_RETRY_MS);
  epoll_event events[EVENTS_PER_WAIT];
  while (!deadline.expired()) {
    int64_t now = monotonicMs();
    while (!sent.empty() && (sent.front().atMs + STALLED_QUERY_MS <= now || counted == 0)) {
      auto found = open.find(sent.front().fd);
      if (found != open.end() && found->second->serial == sent.front().serial &&
          found->second->counted) {
        found->second->counted = false;
        --counted;
      }
      sent.pop_front();
    }
    // The next batch goes out whole once the last one is answered, as far as the bounds allow.
    bool startBatch = lookups.empty();
    frames.clear();
    for (size_t batch = 0; startBatch && managerUp && batch < LOOKUP_BATCH &&
                           counted + batch < QUERIES_IN_FLIGHT && open.size() + batch < budget;
         ++batch) {
      size_t index;
      if (!retries.empty() && retries.top().dueMs <= now) {
        index = retries.top().index;
        retries.pop();
      } else if (next < names.size()) {
        index = next++;
      } else {
        break;
      }
      Parcel request;
      request.writeString16(names[index]);
      if (request.errorCheck() != OK || request.dataSize() > MAX_MANAGER_REQUEST) continue;
      appendFrame(&frames, FRAME_LOOKUP, 0, 0, request.data(), request.dataSize());
      lookups.push_back(index);
    }
    if (!frames.empty() && manager.sendFrames(frames, deadline) != OK) {
      managerUp = false;
      epoll_ctl(epoll.get(), EPOLL_CTL_DEL, manager.fd(), nullptr);
      lookups.clear();
    }
    bool moreToAsk = managerUp && (next < names.size() || !retries.empty());
    if (lookups.empty() && open.empty() && !moreToAsk) break;
    int waitMs = deadline.remainingMs();
    if (moreToAsk && lookups.empty()) {
      int64_t wakeMs = INT64_MAX;
      if (counted > 0) wakeMs = sent.front().atMs + STALLED_QUERY_MS;
      if (!retries.empty()) wakeMs = std::min(wakeMs, retries.top().dueMs);
      if (wakeMs != INT64_MAX) {
        int64_t untilMs = std::max<int64_t>(wakeMs - monotonicMs(), 0) + 1;
        waitMs = int(std::min<int64_t>(waitMs, untilMs));
      }
    }
    int count = epoll_wait(epoll.get(), events, EVENTS_PER_WAIT, waitMs);
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == MANAGER_TAG) {
        if (!managerUp) continue;
        status_t status = manager.readAvailable();
        if (status != OK && status != NOT_ENOUGH_DATA) managerUp = false;
        for (;;) {
          Frame frame;
          UniqueFd service;
          status = manager.nextFrame(&frame, &service);
          if (status == NOT_ENOUGH_DATA) break;
          if (status != OK || frame.header.kind != FRAME_LOOKUP_REPLY || lookups.empty()) {
            managerUp = false;
            break;
          }
          size_t index = lookups.front();
          lookups.pop_front();
          status_t answer = static_cast<status_t>(frame.header.arg);
          if (answer == LIMIT_REACHED) {
            retries.push({monotonicMs() + pauses[index], index});
            pauses[index] = std::min(pauses[index] * 2, LONGEST_RETRY_MS);
            continue;
          }
          if (answer != OK || !service.valid()) continue;
          FrameHeader query;
          query.kind = FRAME_TRANSACTION;
          query.arg = INTERFACE_NAME_QUERY;
          if (writeFrame(service.get(), query, nullptr, 0, deadline) != OK) continue;
          epoll_event watch = {};
          watch.events = EPOLLIN;
          watch.data.u64 = static_cast<uint64_t>(service.get());
          if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, service.get(), &watch) != 0) continue;
          auto entry = std::make_unique<Query>();
          entry->index = index;
          entry->serial = ++serial;
          int fd = service.get();
          sent.push_back({monotonicMs(), fd, entry->serial});
          ++counted;
          entry->fd = std::move(service);
          open[fd] = std::move(entry);
        }
        if (!managerUp) {
          epoll_ctl(epoll.get(), EPOLL_CTL_DEL, manager.fd(), nullptr);
          lookups.clear();
        }
      } else {
        auto found = open.find(static_cast<int>(events[i].data.u64));
        if (found == open.end()) continue;
        if (readReply(found->second.get(), interfaces, answered)) {
          if (found->second->counted) --counted;
          open.erase(found);
        }
      }
    }
  }
}

}  // namespace ipcpoke
