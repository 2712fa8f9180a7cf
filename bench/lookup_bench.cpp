// The manager's lookup rate: clients on their own manager connections sending LOOKUP back to back.
//
// Each benchmark thread is one client with its own connection, driving the platform's client-side
// ManagerConnection exactly as findService does. Looking up a registered name is the full cost of
// a lookup: the manager makes a socket pair, hands one end to the client and sends CONNECT with the
// other to the hosting process, whose ServiceHost takes it and drops it again when the client
// closes its end. Looking up a name nobody holds measures the manager's request path alone.
// items_per_second over all threads is the rate the manager sustains; lookups the manager refused
// because the host was behind on its CONNECT frames are left out of it.
#include <benchmark/benchmark.h>

#include <string>

#include "hosted_echo.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "private_manager.h"
#include "transport/manager_connection.h"
#include "transport/request_timeout.h"

namespace ipcpoke::bench {
namespace {

constexpr const char* LOOKUP_TARGET = "bench-lookup-echo";
constexpr const char* UNKNOWN_NAME = "bench-no-such-service";

// The echo every lookup of a registered name connects to, started once for the whole run.
const char* startLookupTarget(std::string* error) {
  static HostedEcho echo;
  static status_t status = [&]() -> status_t {
    if (sharedManager(error) == nullptr) return NOT_CONNECTED;
    return echo.start(LOOKUP_TARGET, -1);
  }();
  if (status != OK && error->empty()) *error = std::string("addService: ") + statusName(status);
  return status == OK ? LOOKUP_TARGET : nullptr;
}

void BM_ManagerLookup(benchmark::State& state) {
  const bool registered = state.range(0) != 0;
  std::string error;
  if (startLookupTarget(&error) == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  ManagerConnection connection;
  if (connection.connectTo(managerSocketPath(), DEFAULT_TIMEOUT_MS) != OK) {
    state.SkipWithError("cannot connect to the manager");
    return;
  }
  Parcel payload;
  payload.writeString16(String16(registered ? LOOKUP_TARGET : UNKNOWN_NAME));
  const status_t expected = registered ? OK : NAME_NOT_FOUND;
  int64_t refused = 0;
  for (auto _ : state) {
    Frame reply;
    UniqueFd service;
    status_t status = connection.request(FRAME_LOOKUP, 0, payload.data(), payload.dataSize(),
                                         &reply, &service, Deadline(DEFAULT_TIMEOUT_MS));
    status_t answer = static_cast<status_t>(reply.header.arg);
    if (status == OK && answer == LIMIT_REACHED) {
      // The host fell behind taking its CONNECT frames and the manager refused rather than
      // queue without bound: counted, not a failure of the benchmark.
      ++refused;
      continue;
    }
    if (status != OK || answer != expected || service.valid() != registered) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
  // Not a user counter: the CSV report needs every counter in every benchmark's row.
  state.SetItemsProcessed(state.iterations() - refused);
}
BENCHMARK(BM_ManagerLookup)
    ->ArgName("registered")
    ->Arg(1)
    ->Arg(0)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime();

}  // namespace
}  // namespace ipcpoke::bench
