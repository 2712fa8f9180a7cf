// HungHosts: the hosting processes this process has seen time out, so that it waits for each of
// them once, not once per name it hosts.
//
// A host is the process that registered a name, as a found LOOKUP_REPLY names it: its pid and the
// number the manager gave its connection, so a process that registers again (a new connection)
// is a new host. A transaction that times out marks its host; one that is answered, or a probe of
// a new connection that the host answers, clears the mark.
//
// Thread-safety: the set is process-wide and guarded by a mutex.
#ifndef IPCPOKE_CLIENT_HUNG_HOSTS_H_
#define IPCPOKE_CLIENT_HUNG_HOSTS_H_

#include <cstdint>

namespace ipcpoke {

struct HostKey {
  int32_t pid = 0;
  uint32_t connection = 0;

  bool known() const { return pid != 0 || connection != 0; }
  bool operator==(const HostKey& other) const {
    return pid == other.pid && connection == other.connection;
  }
};

// How long a lookup of a name whose host is marked gives that host to answer a probe before it
// fails with TIMED_OUT (a live host answers the interface-name query in well under this), and
// how often a marked host is probed at all; lookups in between fail at once.
constexpr int HUNG_HOST_PROBE_MS = 20;
constexpr int64_t HUNG_HOST_PROBE_INTERVAL_MS = 1000;

bool isHostHung(const HostKey& host);
// For a marked host: whether a lookup should probe it now, which starts a new interval.
bool takeHostProbe(const HostKey& host);
void markHostHung(const HostKey& host);
void markHostAnswered(const HostKey& host);

}  // namespace ipcpoke

#endif  // IPCPOKE_CLIENT_HUNG_HOSTS_H_
