// Activation: what the first lookup of an activatable name costs beyond the service's own
// start-up.
//
// BM_ServiceStartUp is the service alone: ipcpoke-demo spawned by this process against a
// running manager, timed from the spawn to the manager's answer to a WAIT for its name, sent
// before the spawn. BM_FirstLookupActivates is a LOOKUP of that name from a manager whose
// activation file starts the same program, timed from the request to the answer with the
// service's connection. The difference is what activation adds: the manager's fork and exec, its
// watching of the new process, and the held lookup's answer. Each iteration starts from no
// service: the one started is ended and its name seen gone, untimed.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ipcpoke/manager_session.h"
#include "ipcpoke/parcel.h"
#include "support/manager_process.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"
#include "wire/little_endian.h"

extern char** environ;

namespace ipcpoke::bench {
namespace {

constexpr int WAIT_MS = 20000;
constexpr const char* NAME = "echo";

double secondsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Waits, untimed, until `name` is no longer listed.
bool awaitGone(const std::string& socket, const char* name) {
  ManagerSession session;
  if (session.connect(socket.c_str(), WAIT_MS) != ManagerReach::REACHED) return false;
  for (int round = 0; round < 100000; ++round) {
    Vector<String16> names;
    if (session.listNames(&names, WAIT_MS) != OK) return false;
    bool listed = false;
    for (const String16& each : names) listed = listed || each == String16(name);
    if (!listed) return true;
    usleep(200);
  }
  return false;
}

void BM_ServiceStartUp(benchmark::State& state) {
  support::ManagerProcess manager;
  if (!manager.start({"--socket", manager.socketPath()})) {
    state.SkipWithError("the manager did not start");
    return;
  }
  std::string socket = "IPCPOKE_MANAGER_SOCKET=" + manager.socketPath();
  for (auto _ : state) {
    ManagerSession session;
    if (session.connect(manager.socketPath().c_str(), WAIT_MS) != ManagerReach::REACHED) {
      state.SkipWithError("cannot reach the manager");
      break;
    }
    Vector<String16> names;
    names.add(String16(NAME));
    char program[] = IPCPOKE_DEMO_PATH;
    char* argv[] = {program, nullptr};
    char* envp[] = {socket.data(), nullptr};
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0 ||
        session.waitForNames(names, WAIT_MS) != OK) {
      state.SkipWithError("the demo did not register");
      break;
    }
    state.SetIterationTime(secondsSince(start));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (!awaitGone(manager.socketPath(), NAME)) {
      state.SkipWithError("the name stayed");
      break;
    }
  }
}
BENCHMARK(BM_ServiceStartUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_FirstLookupActivates(benchmark::State& state) {
  support::ManagerProcess manager;
  std::string services = manager.dir() + "/services";
  if (mkdir(services.c_str(), 0755) != 0) {
    state.SkipWithError("cannot make the service directory");
    return;
  }
  std::ofstream(services + "/demo.service")
      << "[Service]\nNames = echo adder whoami\nExec = " IPCPOKE_DEMO_PATH "\n";
  if (!manager.start({"--socket", manager.socketPath(), "--service-dir", services})) {
    state.SkipWithError("the manager did not start");
    return;
  }
  Parcel payload;
  payload.writeString16(String16(NAME));
  for (auto _ : state) {
    ManagerConnection connection;
    if (connection.connectTo(manager.socketPath().c_str(), WAIT_MS) != OK) {
      state.SkipWithError("cannot reach the manager");
      break;
    }
    Frame reply;
    UniqueFd service;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    status_t status = connection.request(FRAME_LOOKUP, 0, payload.data(), payload.dataSize(),
                                         &reply, &service, Deadline(WAIT_MS));
    double elapsed = secondsSince(start);
    if (status != OK || reply.header.arg != 0 || !service.valid() ||
        reply.payload.size() < 4) {
      state.SkipWithError("the lookup did not activate");
      break;
    }
    state.SetIterationTime(elapsed);
    pid_t host = pid_t(loadLe32(reply.payload.data()));
    service.reset();
    connection.disconnect();
    kill(host, SIGTERM);
    if (!awaitGone(manager.socketPath(), NAME)) {
      state.SkipWithError("the name stayed");
      break;
    }
  }
}
BENCHMARK(BM_FirstLookupActivates)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace ipcpoke::bench
