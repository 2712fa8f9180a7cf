/*
 * Marks sit in one vector, oldest first, and every read or change of it happens under one mutex. A
 * time-out appends a mark, an answer erases it, and in between the mark's time rations the probes.
 */
#include "client/hung_hosts.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "wire/socket_io.h"
#include "transport/monotonic_clock.h"

namespace ipcpoke {
namespace {

// Few hosts ever hang at once; past this many the oldest mark is forgotten, which only costs
// one more wait for that host.
constexpr size_t MAX_MARKED = 64;

std::mutex& marksLock() {
  static std::mutex lock;
  return lock;
}

struct Mark {
  HostKey host;
  int64_t probedMs = 0;
};

std::vector<Mark>& marks() {
  static std::vector<Mark> hosts;
  return hosts;
}

// The caller must hold marksLock() for as long as it uses the iterator, since another thread's
// push or erase would invalidate it.
std::vector<Mark>::iterator find(std::vector<Mark>& hosts, const HostKey& host) {
  return std::find_if(hosts.begin(), hosts.end(),
                      [&](const Mark& mark) { return mark.host == host; });
}

}  // namespace

bool isHostHung(const HostKey& host) {
  if (!host.known()) return false;
  std::lock_guard<std::mutex> guard(marksLock());
  std::vector<Mark>& hosts = marks();
  return find(hosts, host) != hosts.end();
}

bool takeHostProbe(const HostKey& host) {
  std::lock_guard<std::mutex> guard(marksLock());
  std::vector<Mark>& hosts = marks();
  auto mark = find(hosts, host);
  // The mark may have been cleared since isHostHung() looked, as each call locks separately.
  if (mark == hosts.end()) return true;
  int64_t now = monotonicMs();
  // Marked at 5000, a host is refused at 5999 and probed at 6000, then not before 7000. Test and
  // update share the lock, so concurrent callers get one probe between them.
  if (now - mark->probedMs < HUNG_HOST_PROBE_INTERVAL_MS) return false;
  mark->probedMs = now;
  return true;
}

void markHostHung(const HostKey& host) {
  if (!host.known()) return;
  std::lock_guard<std::mutex> guard(marksLock());
  std::vector<Mark>& hosts = marks();
  auto mark = find(hosts, host);
  // A repeated time-out keeps the mark's place and probe time.
  if (mark != hosts.end()) return;
  if (hosts.size() >= MAX_MARKED) hosts.erase(hosts.begin());
  // The time-out just waited counts as this interval's probe.
  hosts.push_back({host, monotonicMs()});
}

void markHostAnswered(const HostKey& host) {
  if (!host.known()) return;
  std::lock_guard<std::mutex> guard(marksLock());
  std::vector<Mark>& hosts = marks();
  auto mark = find(hosts, host);
  if (mark != hosts.end()) hosts.erase(mark);
}

}  // namespace ipcpoke
