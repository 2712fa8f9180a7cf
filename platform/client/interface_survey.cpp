// queryInterfaceNames: the interface-name query sent to many services at once.
//
// Lookups go out on one manager connection in batches, and each answer brings a service
// connection on which the query is sent at once. One epoll set then waits on the manager and every
// open service connection together, so a service that never answers costs only its own slot until
// the one deadline for the whole survey.
//
// Names the listing gave one owning process are asked of that process over one connection: the
// first name is looked up and queried as usual, and once that reply is in, INTERFACE_QUERY frames
// for the others follow on the same connection, at most SURVEY_WINDOW unanswered. The host answers
// each for the names it holds on the manager connection the lookup reached it through, and
// NAME_NOT_FOUND for any other; such names, and those left unanswered when the connection ends (a
// host that does not know the request drops the connection), are looked up again: the first by
// itself, which may reach another host of the same process to ask in turn, and every name alone
// once a lookup reaches a host already asked. Each host is asked once, and each lookup settles its
// own name, so the listing always ends. What a name shows is what its own lookup and query would
// show: the host answers from the same service, for the same caller.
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
#include <unordered_set>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "wire/frame.h"
#include "wire/interface_query.h"
#include "wire/lookup_host.h"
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
// INTERFACE_QUERY frames unanswered on one connection, and their bytes: the requests always fit
// the socket, so a host that stops reading never blocks a write, and its replies stay far below
// the 64 KiB a host queues for one client before it stops reading.
constexpr size_t SURVEY_WINDOW = 256;
constexpr size_t SURVEY_WINDOW_BYTES = 32 * 1024;
// Lookups of a process's first name that found nothing, or found it in another process, past
// which its other names are looked up one by one: its host has gone.
constexpr int MAX_FAILED_STARTS = 4;

// Names the listing gave one owning process.
struct Group {
  int32_t pid = 0;
  std::deque<size_t> pending;  // not yet asked anywhere
  size_t surveys = 0;          // connections asking its names now
  bool starting = false;       // a lookup of one of its names, to ask its host the rest, is out
  int failedStarts = 0;
};

struct Lookup {
  size_t index;
  bool starts;  // of a group's name, to ask the host it reaches about the group's others
};

struct Query {
  size_t index;
  uint64_t serial;  // tells this query from a later one that gets the same descriptor
  bool counted = true;  // holds a place among QUERIES_IN_FLIGHT
  UniqueFd fd;
  FrameDecoder decoder{FrameRole::CLIENT};
  bool replied = false;  // the query of `index` is answered
  // A connection that asks its host about the names of `group` once `index` is answered.
  bool surveys = false;
  size_t group = 0;
  struct Asked {
    size_t index;
    size_t bytes;
  };
  std::deque<Asked> asked;  // INTERFACE_QUERY frames sent and not yet answered, in order
  size_t askedBytes = 0;
  std::vector<size_t> declined;  // names the host said it does not hold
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

// The interface name a successful reply carries, as the first String16 of its parcel.
bool interfaceOf(const Frame& frame, String16* name) {
  if (static_cast<status_t>(frame.header.arg) != OK) return false;
  Parcel reply;
  if (reply.setData(frame.payload.data(), frame.payload.size()) != OK) return false;
  return reply.readString16(name) == OK;
}

class Survey {
 public:
  Survey(const Vector<String16>& names, const std::vector<int32_t>& processes, int timeoutMs,
         Vector<String16>* interfaces, std::vector<bool>* answered)
      : names_(names), deadline_(timeoutMs), interfaces_(interfaces), answered_(answered),
        groupOf_(names.size(), SIZE_MAX), pauses_(names.size(), FIRST_RETRY_MS) {
    std::unordered_map<int32_t, size_t> byProcess;
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= processes.size() || processes[i] <= 0) continue;
      auto [found, added] = byProcess.emplace(processes[i], groups_.size());
      if (added) {
        groups_.emplace_back();
        groups_.back().pid = processes[i];
      }
      groupOf_[i] = found->second;
      groups_[found->second].pending.push_back(i);
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // A name alone in its process is simply looked up.
      if (groupOf_[i] == SIZE_MAX || groups_[groupOf_[i]].pending.size() == 1) {
        if (groupOf_[i] != SIZE_MAX) groups_[groupOf_[i]].pending.clear();
        alone_.push_back(i);
      }
    }
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (!groups_[g].pending.empty()) starts_.push_back(g);
    }
  }

  void run(const char* path, int timeoutMs);

 private:
  bool nextLookup(int64_t now, Lookup* lookup);
  bool moreToAsk() const { return !alone_.empty() || !starts_.empty() || !retries_.empty(); }
  void takeLookupReply(const Lookup& lookup, const Frame& frame, UniqueFd service);
  // Puts a group whose names wait and that nothing asks about back among those to start.
  void requeue(size_t g);
  // Every pending name of the group is looked up by itself from now on.
  void lookUpAlone(size_t g);
  // Reads what arrived on a service connection. True when the connection is done with.
  bool readReplies(Query* query);
  // Sends INTERFACE_QUERY frames up to the window. False when the connection failed.
  bool askMore(Query* query);
  void endQuery(Query* query);

  const Vector<String16>& names_;
  Deadline deadline_;
  Vector<String16>* interfaces_;
  std::vector<bool>* answered_;
  std::vector<Group> groups_;
  std::vector<size_t> groupOf_;  // SIZE_MAX for a name in no group
  std::deque<size_t> alone_;     // names to look up one by one
  std::deque<size_t> starts_;    // groups to start asking about
  std::unordered_set<uint64_t> askedHosts_;  // pid and connection number of each host asked
  struct Retry {
    int64_t dueMs;
    size_t index;
    bool operator>(const Retry& other) const { return dueMs > other.dueMs; }
  };
  std::priority_queue<Retry, std::vector<Retry>, std::greater<Retry>> retries_;
  std::vector<int64_t> pauses_;
  size_t counted_ = 0;
  UniqueFd epoll_;
  std::unordered_map<int, std::unique_ptr<Query>> open_;
  struct Sent {
    int64_t atMs;
    int fd;
    uint64_t serial;
  };
  std::deque<Sent> sent_;  // counted queries in the order they went out
  uint64_t serial_ = 0;
  std::vector<uint8_t> frames_;  // the frames of one write
  std::vector<uint8_t> request_;  // one INTERFACE_QUERY payload, kept for its storage
};

void Survey::requeue(size_t g) {
  Group& group = groups_[g];
  if (!group.pending.empty() && group.surveys == 0 && !group.starting) starts_.push_back(g);
}

void Survey::lookUpAlone(size_t g) {
  Group& group = groups_[g];
  alone_.insert(alone_.end(), group.pending.begin(), group.pending.end());
  group.pending.clear();
}

bool Survey::nextLookup(int64_t now, Lookup* lookup) {
  if (!retries_.empty() && retries_.top().dueMs <= now) {
    *lookup = {retries_.top().index, false};
    retries_.pop();
    return true;
  }
  while (!starts_.empty()) {
    Group& group = groups_[starts_.front()];
    starts_.pop_front();
    if (group.pending.empty() || group.surveys > 0 || group.starting) continue;
    *lookup = {group.pending.front(), true};
    group.pending.pop_front();
    group.starting = true;
    return true;
  }
  if (!alone_.empty()) {
    *lookup = {alone_.front(), false};
    alone_.pop_front();
    return true;
  }
  return false;
}

void Survey::takeLookupReply(const Lookup& lookup, const Frame& frame, UniqueFd service) {
  size_t g = groupOf_[lookup.index];
  status_t answer = static_cast<status_t>(frame.header.arg);
  if (lookup.starts) groups_[g].starting = false;
  if (answer == LIMIT_REACHED) {
    retries_.push({monotonicMs() + pauses_[lookup.index], lookup.index});
    pauses_[lookup.index] = std::min(pauses_[lookup.index] * 2, LONGEST_RETRY_MS);
    if (lookup.starts) requeue(g);
    return;
  }
  LookupHost found;
  if (answer != OK || !service.valid() ||
      decodeLookupHost(frame.payload.data(), frame.payload.size(), &found) != OK) {
    if (lookup.starts) {
      if (++groups_[g].failedStarts >= MAX_FAILED_STARTS) lookUpAlone(g);
      requeue(g);
    }
    return;
  }
  auto entry = std::make_unique<Query>();
  entry->index = lookup.index;
  if (lookup.starts && !groups_[g].pending.empty()) {
    uint64_t host = uint64_t{uint32_t(found.pid)} << 32 | found.connection;
    if (found.pid != groups_[g].pid) {
      // Only the process the listing named is asked about the names it listed for it; this
      // name has gone to another meanwhile.
      if (++groups_[g].failedStarts >= MAX_FAILED_STARTS) lookUpAlone(g);
      requeue(g);
    } else if (askedHosts_.insert(host).second) {
      entry->surveys = true;
      entry->group = g;
      ++groups_[g].surveys;
    } else {
      // Asked already, so the names it left are another host's, or it cannot be asked.
      lookUpAlone(g);
    }
  }
  FrameHeader query;
  query.kind = FRAME_TRANSACTION;
  query.arg = INTERFACE_NAME_QUERY;
  epoll_event watch = {};
  watch.events = EPOLLIN;
  watch.data.u64 = static_cast<uint64_t>(service.get());
  if (writeFrame(service.get(), query, nullptr, 0, deadline_) != OK ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, service.get(), &watch) != 0) {
    endQuery(entry.get());
    return;
  }
  entry->serial = ++serial_;
  int fd = service.get();
  sent_.push_back({monotonicMs(), fd, entry->serial});
  ++counted_;
  entry->fd = std::move(service);
  open_[fd] = std::move(entry);
}

void Survey::endQuery(Query* query) {
  if (!query->surveys) return;
  Group& group = groups_[query->group];
  --group.surveys;
  query->surveys = false;
  // Names the host did not answer, and those it does not hold, are looked up again.
  for (const Query::Asked& asked : query->asked) group.pending.push_back(asked.index);
  group.pending.insert(group.pending.end(), query->declined.begin(), query->declined.end());
  query->asked.clear();
  query->declined.clear();
  requeue(query->group);
}

bool Survey::askMore(Query* query) {
  Group& group = groups_[query->group];
  frames_.clear();
  while (!group.pending.empty() && query->asked.size() < SURVEY_WINDOW &&
         query->askedBytes < SURVEY_WINDOW_BYTES) {
    size_t index = group.pending.front();
    if (encodeInterfaceQuery(names_[index], &request_) != OK) {
      // No host could hold it; its own lookup says so.
      alone_.push_back(index);
      group.pending.pop_front();
      continue;
    }
    appendFrame(&frames_, FRAME_INTERFACE_QUERY, 0, 0, request_.data(), request_.size());
    query->asked.push_back({index, FRAME_HEADER_SIZE + request_.size()});
    query->askedBytes += query->asked.back().bytes;
    group.pending.pop_front();
  }
  return frames_.empty() ||
         writeFrames(query->fd.get(), frames_.data(), frames_.size(), deadline_) == OK;
}

bool Survey::readReplies(Query* query) {
  size_t capacity = 0;
  uint8_t* space = query->decoder.writableSpace(&capacity);
  if (space == nullptr || capacity == 0) return true;
  std::vector<UniqueFd> fds;
  bool truncated = false;
  ssize_t n = recvWithFds(query->fd.get(), space, capacity, &fds, 1, &truncated, MSG_DONTWAIT);
  if (n == -EAGAIN || n == -EWOULDBLOCK) return false;
  if (n <= 0 || !fds.empty() || truncated) return true;
  query->decoder.commit(static_cast<size_t>(n));
  for (;;) {
    Frame frame;
    status_t status = query->decoder.nextFrame(&frame);
    if (status == NOT_ENOUGH_DATA) break;
    if (status != OK) return true;
    String16 name;
    if (!query->replied) {
      if (frame.header.kind != FRAME_REPLY) return true;
      query->replied = true;
      if (interfaceOf(frame, &name)) {
        (*interfaces_)[query->index] = std::move(name);
        (*answered_)[query->index] = true;
      }
      // The host has taken its CONNECT.
      if (query->counted) {
        query->counted = false;
        --counted_;
      }
      if (!query->surveys) return true;
      continue;
    }
    if (frame.header.kind != FRAME_INTERFACE_QUERY_REPLY || query->asked.empty()) return true;
    size_t index = query->asked.front().index;
    query->askedBytes -= query->asked.front().bytes;
    query->asked.pop_front();
    if (static_cast<status_t>(frame.header.arg) == NAME_NOT_FOUND) {
      query->declined.push_back(index);
    } else if (interfaceOf(frame, &name)) {
      (*interfaces_)[index] = std::move(name);
      (*answered_)[index] = true;
    }
  }
  if (!query->replied) return false;
  if (!askMore(query)) return true;
  return query->asked.empty();
}

void Survey::run(const char* path, int timeoutMs) {
  ManagerConnection manager;
  if (manager.connectTo(path, timeoutMs) != OK) return;
  epoll_.reset(moveAboveStandardStreams(epoll_create1(EPOLL_CLOEXEC)));
  if (!epoll_.valid()) return;
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = MANAGER_TAG;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, manager.fd(), &event) != 0) return;

  size_t budget = openBudget();
  std::deque<Lookup> lookups;  // lookups sent and not yet answered, in order
  bool managerUp = true;
  auto loseManager = [&] {
    managerUp = false;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, manager.fd(), nullptr);
    for (const Lookup& lookup : lookups) {
      if (lookup.starts) groups_[groupOf_[lookup.index]].starting = false;
    }
    lookups.clear();
  };
  epoll_event events[EVENTS_PER_WAIT];
  while (!deadline_.expired()) {
    int64_t now = monotonicMs();
    while (!sent_.empty() && (sent_.front().atMs + STALLED_QUERY_MS <= now || counted_ == 0)) {
      auto found = open_.find(sent_.front().fd);
      if (found != open_.end() && found->second->serial == sent_.front().serial &&
          found->second->counted) {
        found->second->counted = false;
        --counted_;
      }
      sent_.pop_front();
    }
    // The next batch goes out whole once the last one is answered, as far as the bounds allow.
    frames_.clear();
    bool startBatch = lookups.empty();
    Lookup lookup;
    for (size_t batch = 0; startBatch && managerUp && batch < LOOKUP_BATCH &&
                           counted_ + batch < QUERIES_IN_FLIGHT && open_.size() + batch < budget &&
                           nextLookup(now, &lookup);
         ++batch) {
      Parcel request;
      request.writeString16(names_[lookup.index]);
      if (request.errorCheck() != OK || request.dataSize() > MAX_MANAGER_REQUEST) {
        if (lookup.starts) {
          groups_[groupOf_[lookup.index]].starting = false;
          requeue(groupOf_[lookup.index]);
        }
        continue;
      }
      appendFrame(&frames_, FRAME_LOOKUP, 0, 0, request.data(), request.dataSize());
      lookups.push_back(lookup);
    }
    if (!frames_.empty() && manager.sendFrames(frames_, deadline_) != OK) loseManager();
    bool asking = managerUp && moreToAsk();
    if (lookups.empty() && open_.empty() && !asking) break;
    int waitMs = deadline_.remainingMs();
    if (asking && lookups.empty()) {
      int64_t wakeMs = INT64_MAX;
      if (counted_ > 0) wakeMs = sent_.front().atMs + STALLED_QUERY_MS;
      if (!retries_.empty()) wakeMs = std::min(wakeMs, retries_.top().dueMs);
      if (wakeMs != INT64_MAX) {
        int64_t untilMs = std::max<int64_t>(wakeMs - monotonicMs(), 0) + 1;
        waitMs = int(std::min<int64_t>(waitMs, untilMs));
      }
    }
    int count = epoll_wait(epoll_.get(), events, EVENTS_PER_WAIT, waitMs);
    if (count < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 == MANAGER_TAG) {
        if (!managerUp) continue;
        status_t status = manager.readAvailable();
        bool broken = status != OK && status != NOT_ENOUGH_DATA;
        for (;;) {
          Frame frame;
          UniqueFd service;
          status = manager.nextFrame(&frame, &service);
          if (status == NOT_ENOUGH_DATA) break;
          if (status != OK || frame.header.kind != FRAME_LOOKUP_REPLY || lookups.empty()) {
            broken = true;
            break;
          }
          Lookup answered = lookups.front();
          lookups.pop_front();
          takeLookupReply(answered, frame, std::move(service));
        }
        if (broken) loseManager();
      } else {
        auto found = open_.find(static_cast<int>(events[i].data.u64));
        if (found == open_.end()) continue;
        Query* query = found->second.get();
        if (readReplies(query)) {
          if (query->counted) --counted_;
          endQuery(query);
          open_.erase(found);
        }
      }
    }
  }
}

}  // namespace

void queryInterfaceNames(const char* path, const Vector<String16>& names,
                         const std::vector<int32_t>& processes, int timeoutMs,
                         Vector<String16>* interfaces, std::vector<bool>* answered) {
  interfaces->clear();
  interfaces->reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) interfaces->add(String16());
  answered->assign(names.size(), false);
  if (names.isEmpty()) return;
  Survey(names, processes, timeoutMs, interfaces, answered).run(path, timeoutMs);
}

}  // namespace ipcpoke
