// A transaction round trip through the platform's client and service library, next to the same
// exchange over a bare socketpair in the same binary.
//
// The platform side is the real thing end to end: a private manager process, an echo service on
// a ServiceHost thread, a handle from findService, and sendTransaction with a 64-byte request
// answered by a 64-byte reply. The baseline moves the same bytes a frame would (a 16-byte header
// and the 64 bytes, each way) between two threads over socketpair(AF_UNIX, SOCK_STREAM) with plain
// write and read: no framing, no parcels. The baseline runs twice: sleeping in read() for each
// reply, and first watching the socket with the client's own waitForReply, so one ratio states
// the library against the kernel's plain round trip and the other what framing, parcels and the
// service loop add on top of the same way of waiting.
//
// pinned:0 lets the scheduler place both ends; pinned:1 pins both to the CPU the benchmark started
// on, which takes cross-CPU wake-ups out of every figure alike.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "hosted_echo.h"
#include "interface_query.h"
#include "ipcpoke/call_watch.h"
#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "private_manager.h"
#include "transport/reply_wait.h"
#include "transport/request_timeout.h"

namespace ipcpoke::bench {
namespace {

constexpr size_t PAYLOAD_SIZE = 64;
constexpr size_t FRAME_BYTES = 16 + PAYLOAD_SIZE;
constexpr uint32_t ECHO_CODE = 1;

bool readFully(int fd, char* bytes, size_t length) {
  while (length > 0) {
    ssize_t got = ::read(fd, bytes, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFully(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t sent = ::write(fd, bytes, length);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Names are never reused within a run, so a host that just stopped never holds up the next.
std::string freshName(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

int pinnedCpuFor(const benchmark::State& state) { return state.range(0) != 0 ? currentCpu() : -1; }

void BM_RawSocketpairPingPong(benchmark::State& state) {
  int cpu = pinnedCpuFor(state);
  const bool watch = state.range(1) != 0;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = ends[1], cpu] {
    CpuPin pin(cpu);
    char buffer[FRAME_BYTES];
    while (readFully(fd, buffer, sizeof(buffer)) && writeFully(fd, buffer, sizeof(buffer))) {
    }
  });
  CpuPin pin(cpu);
  char request[FRAME_BYTES] = {};
  char reply[FRAME_BYTES];
  for (auto _ : state) {
    if (!writeFully(ends[0], request, sizeof(request)) ||
        (watch && waitForReply(ends[0], Deadline(DEFAULT_TIMEOUT_MS)) != OK) ||
        !readFully(ends[0], reply, sizeof(reply))) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::close(ends[0]);
  echo.join();
  ::close(ends[1]);
  state.SetItemsProcessed(state.iterations());
}
// watch:0 sleeps in read() for each reply, the kernel's plain ping-pong; watch:1 first waits the
// way the platform's client does (waitForReply), so the two differ only in what the library adds.
BENCHMARK(BM_RawSocketpairPingPong)
    ->ArgNames({"pinned", "watch"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();

// Starts the manager and a hosted echo registered as `name`, and answers a handle to it; null
// after SkipWithError.
sp<IBinder> connectEcho(benchmark::State& state, HostedEcho* echo, int cpu, std::string* name) {
  std::string error;
  if (sharedManager(&error) == nullptr) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  *name = freshName("bench-echo");
  status_t status = echo->start(*name, cpu);
  if (status != OK) {
    state.SkipWithError(("addService failed: " + std::string(statusName(status))).c_str());
    return nullptr;
  }
  sp<ServiceManager> manager = defaultServiceManager();
  sp<IBinder> service =
      manager != nullptr ? manager->findService(String16(name->c_str())) : nullptr;
  if (service == nullptr) state.SkipWithError("findService answered null");
  return service;
}

void BM_TransactionRoundTrip(benchmark::State& state) {
  int cpu = pinnedCpuFor(state);
  HostedEcho echo;
  std::string name;
  sp<IBinder> service = connectEcho(state, &echo, cpu, &name);
  if (service == nullptr) return;
  CpuPin pin(cpu);
  char payload[PAYLOAD_SIZE] = {};
  Parcel request;
  request.writeBytes(payload, sizeof(payload));
  Parcel reply;
  for (auto _ : state) {
    status_t status = service->sendTransaction(ECHO_CODE, request, &reply, 0);
    if (status != OK || reply.dataSize() != PAYLOAD_SIZE) {
      state.SkipWithError(("sendTransaction failed: " + std::string(statusName(status))).c_str());
      break;
    }
  }
  service.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionRoundTrip)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// The same round trip while one watcher watches the service's calls (ipcpoke/call_watch.h),
// with the whole payloads: reading:1 drains the watch on a thread of its own as a monitor would,
// reading:0 never reads, so after the first few hundred calls every record is dropped.
void BM_WatchedRoundTrip(benchmark::State& state) {
  int cpu = pinnedCpuFor(state);
  const bool reading = state.range(1) != 0;
  HostedEcho echo;
  std::string name;
  sp<IBinder> service = connectEcho(state, &echo, cpu, &name);
  if (service == nullptr) return;
  ManagerSession session;
  CallWatch watch;
  Vector<String16> names;
  names.add(String16(name.c_str()));
  if (session.connect(std::getenv("IPCPOKE_MANAGER_SOCKET"), DEFAULT_TIMEOUT_MS) !=
          ManagerReach::REACHED ||
      session.watchCalls(names, MAX_CALL_SNAPLEN, DEFAULT_TIMEOUT_MS, &watch) != OK) {
    state.SkipWithError("cannot watch the calls");
    return;
  }
  // A connection made after the watch opened: the host took the watch before its CONNECT, so
  // every call on it is watched. The first call's record shows it.
  service = defaultServiceManager()->findService(String16(name.c_str()));
  char payload[PAYLOAD_SIZE] = {};
  Parcel request;
  request.writeBytes(payload, sizeof(payload));
  Parcel reply;
  CallEvent first;
  pollfd arrived = {watch.fd(), POLLIN, 0};
  if (service == nullptr || service->sendTransaction(ECHO_CODE, request, &reply, 0) != OK ||
      poll(&arrived, 1, DEFAULT_TIMEOUT_MS) != 1 || watch.next(&first) != OK) {
    state.SkipWithError("the watch saw no call");
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<long> seen{0};
  std::thread reader([&] {
    if (!reading) return;
    CallEvent call;
    while (!done.load()) {
      pollfd ready = {watch.fd(), POLLIN, 0};
      poll(&ready, 1, 50);
      while (watch.next(&call) == OK) seen.fetch_add(1);
      // As ipcpokectl does: a pause after each batch, so the host's sends find nobody to wake.
      timespec pause = {0, CALL_WATCH_PAUSE_MS * 1000000L};
      nanosleep(&pause, nullptr);
    }
  });
  CpuPin pin(cpu);
  for (auto _ : state) {
    status_t status = service->sendTransaction(ECHO_CODE, request, &reply, 0);
    if (status != OK || reply.dataSize() != PAYLOAD_SIZE) {
      state.SkipWithError(("sendTransaction failed: " + std::string(statusName(status))).c_str());
      break;
    }
  }
  done.store(true);
  reader.join();
  service.clear();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchedRoundTrip)
    ->ArgNames({"pinned", "reading"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime();

// What the listing pays per service: a lookup, which brokers a fresh connection, the
// interface-name query on it, and dropping the handle, which closes that connection again.
void BM_ListStep(benchmark::State& state) {
  int cpu = pinnedCpuFor(state);
  HostedEcho echo;
  std::string name;
  sp<IBinder> first = connectEcho(state, &echo, cpu, &name);
  if (first == nullptr) return;
  first.clear();
  CpuPin pin(cpu);
  sp<ServiceManager> manager = defaultServiceManager();
  const String16 serviceName(name.c_str());
  const String16 expected(ECHO_INTERFACE);
  for (auto _ : state) {
    if (queryInterfaceName(manager->findService(serviceName)) != expected) {
      state.SkipWithError("lookup or interface query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListStep)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace ipcpoke::bench
