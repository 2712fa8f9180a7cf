/*
 * Runs an echo host on a thread of its own, which passes the registration status and the host's
 * address back through a promise before it starts serving.
 */
#include "hosted_echo.h"

#include <future>

#include "ipcpoke/parcel.h"

namespace ipcpoke::bench {
namespace {

class EchoService : public Service {
 public:
  EchoService() : Service(String16(ECHO_INTERFACE)) {}

  status_t onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t) override {
    return reply->setData(data.data(), data.dataSize());
  }
};

void pinThisThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // Pid 0 means the calling thread, so other threads keep their masks.
  sched_setaffinity(0, sizeof(set), &set);
}

}  // namespace

status_t HostedEcho::start(const std::string& name, int cpu) {
  // Assigning over a joinable std::thread would terminate the process.
  stop();
  std::promise<std::pair<status_t, ServiceHost*>> registered;
  std::future<std::pair<status_t, ServiceHost*>> answer = registered.get_future();
  thread_ = std::thread([name, cpu, &registered] {
    if (cpu >= 0) pinThisThread(cpu);
    ServiceHost host;
    status_t status = host.addService(String16(name.c_str()), sp<Service>(new EchoService()));
    // The host lives on this thread's stack, so its address is good only until run() returns.
    registered.set_value({status, status == OK ? &host : nullptr});
    if (status == OK) host.run();
  });
  auto [status, host] = answer.get();
  if (status != OK) {
    thread_.join();
    return status;
  }
  host_ = host;
  return OK;
}

void HostedEcho::stop() {
  // Must precede the join, which waits for run() to return.
  if (host_ != nullptr) host_->requestStop();
  if (thread_.joinable()) thread_.join();
  host_ = nullptr;
}

CpuPin::CpuPin(int cpu) {
  if (cpu < 0) return;
  // On failure pinned_ stays false, so the destructor never applies an unfilled mask.
  if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
  pinThisThread(cpu);
  pinned_ = true;
}

CpuPin::~CpuPin() {
  if (pinned_) sched_setaffinity(0, sizeof(saved_), &saved_);
}

int currentCpu() {
  int cpu = sched_getcpu();
  // Callers never see -1, which start() and CpuPin take as no pinning.
  return cpu < 0 ? 0 : cpu;
}

}  // namespace ipcpoke::bench
