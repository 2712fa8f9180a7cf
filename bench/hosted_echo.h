// HostedEcho: an echo service served by a real ServiceHost on a thread of the benchmark process.
//
// The service answers every code but the interface-name query with the request's bytes. The host
// is made, registered and run on its own thread, as the service library requires of a host, and
// can be pinned to one CPU so that a round trip can be measured with both ends sharing it (no
// cross-CPU wake-up) as well as unpinned. Each start registers a name of the caller's choosing, so
// a benchmark that runs its body several times never races the manager over a name just freed.
//
// Ownership: the object owns the thread and, through it, the host and the service.
// Thread-safety: start() and stop() belong to one controlling thread.
#ifndef IPCPOKE_BENCH_HOSTED_ECHO_H_
#define IPCPOKE_BENCH_HOSTED_ECHO_H_

#include <sched.h>

#include <string>
#include <thread>

#include "ipcpoke/service.h"

namespace ipcpoke::bench {

// The interface name the echo service reports.
constexpr const char* ECHO_INTERFACE = "bench.IEcho";

class HostedEcho {
 public:
  HostedEcho() = default;
  ~HostedEcho() { stop(); }
  HostedEcho(const HostedEcho&) = delete;
  HostedEcho& operator=(const HostedEcho&) = delete;

  // Registers the echo service as `name` and serves it; `cpu` >= 0 pins the serving thread there.
  // Answers OK once the name is registered, or the status addService gave.
  status_t start(const std::string& name, int cpu);
  // Stops serving and joins the thread; the name vanishes with the host's manager connection.
  void stop();

 private:
  ServiceHost* host_ = nullptr;  // owned by the serving thread, valid while it runs
  std::thread thread_;
};

// Pins the calling thread to one CPU for its lifetime and restores the previous mask after.
class CpuPin {
 public:
  // `cpu` < 0 leaves the thread as it is.
  explicit CpuPin(int cpu);
  ~CpuPin();
  CpuPin(const CpuPin&) = delete;
  CpuPin& operator=(const CpuPin&) = delete;

 private:
  bool pinned_ = false;
  cpu_set_t saved_;
};

// The CPU the calling thread runs on now.
int currentCpu();

}  // namespace ipcpoke::bench

#endif  // IPCPOKE_BENCH_HOSTED_ECHO_H_
