// A call through a generated proxy against the same call built by hand, in the same rounds.
//
// The demo's calc (a generated stub, demo.ICalc) runs on a real ServiceHost thread behind a real
// manager. Each iteration makes one `add(2, 40)` through demo::ICalcProxy and the same request
// written by hand (the token, two int32 values) through sendTransaction, with the reply read as
// one int32 and checked for nothing after it, which is what the proxy does. The two alternate
// which goes first, and each is timed on its own, so a change of load falls on both alike; the
// counters hold each one's mean per call and their ratio.
//
// pinned:0 lets the scheduler place both ends; pinned:1 pins both to one CPU.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "calc_interface.h"
#include "demo_services.h"
#include "hosted_echo.h"
#include "ipcpoke/service_manager.h"
#include "private_manager.h"

namespace ipcpoke::bench {
namespace {

int64_t nowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The calc service registered as `name` on a host thread of its own, stopped on destruction.
class HostedCalc {
 public:
  ~HostedCalc() {
    if (host_ != nullptr) host_->requestStop();
    if (thread_.joinable()) thread_.join();
  }

  status_t start(const std::string& name, int cpu) {
    std::promise<std::pair<status_t, ServiceHost*>> registered;
    auto answer = registered.get_future();
    thread_ = std::thread([name, cpu, &registered] {
      CpuPin pin(cpu);
      ServiceHost host;
      status_t status = host.addService(String16(name.c_str()), sp<Service>(new CalcService()));
      registered.set_value({status, status == OK ? &host : nullptr});
      if (status == OK) host.run();
    });
    auto [status, host] = answer.get();
    host_ = host;
    if (status != OK) thread_.join();
    return status;
  }

 private:
  ServiceHost* host_ = nullptr;
  std::thread thread_;
};

void BM_InterfaceCall(benchmark::State& state) {
  const int cpu = state.range(0) != 0 ? currentCpu() : -1;
  std::string error;
  if (sharedManager(&error) == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  static std::atomic<int> counter{0};
  const std::string name = "bench-calc-" + std::to_string(counter++);
  HostedCalc calc;
  if (calc.start(name, cpu) != OK) {
    state.SkipWithError("addService failed");
    return;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> service = manager != nullptr ? manager->findService(String16(name.c_str())) : nullptr;
  if (service == nullptr) {
    state.SkipWithError("findService answered null");
    return;
  }
  CpuPin pin(cpu);
  demo::ICalcProxy proxy(service);
  const String16 token(demo::ICalc::INTERFACE_NAME);
  auto generated = [&] {
    int32_t sum = 0;
    return proxy.add(2, 40, &sum) == OK && sum == 42;
  };
  auto byHand = [&] {
    Parcel request;
    request.writeInterfaceToken(token);
    request.writeInt32(2);
    request.writeInt32(40);
    Parcel reply;
    int32_t sum = 0;
    return service->sendTransaction(demo::ICalc::ADD, request, &reply, 0) == OK &&
           reply.readInt32(&sum) == OK && reply.dataAvail() == 0 && sum == 42;
  };
  int64_t generatedNs = 0;
  int64_t byHandNs = 0;
  bool generatedFirst = true;
  for (auto _ : state) {
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool useGenerated = (turn == 0) == generatedFirst;
      int64_t started = nowNs();
      ok = (useGenerated ? generated() : byHand()) && ok;
      (useGenerated ? generatedNs : byHandNs) += nowNs() - started;
    }
    generatedFirst = !generatedFirst;
    if (!ok) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  const double calls = static_cast<double>(state.iterations());
  if (calls > 0) {
    state.counters["generated_ns"] = static_cast<double>(generatedNs) / calls;
    state.counters["hand_built_ns"] = static_cast<double>(byHandNs) / calls;
    state.counters["ratio"] = byHandNs > 0 ? static_cast<double>(generatedNs) / byHandNs : 0;
  }
}
// Its counters are its own, which Google Benchmark's CSV output cannot mix with other benchmarks'
// counters: scripts/bench.sh runs it on its own.
BENCHMARK(BM_InterfaceCall)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace ipcpoke::bench
