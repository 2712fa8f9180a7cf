// bench-described-echo: the service scripts/bench.sh times `ipcpokectl call` against, hosted as
// its own process like the demo's echo. `described-echo` publishes a one-method definition and
// answers `echo` with the string it is sent, so `ipcpoke call described-echo 1 s16 hi` and
// `ipcpokectl call described-echo echo hi` send it the same request and get the same reply.
#include <signal.h>

#include <cstdio>

#include "ipcpoke/ibinder.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace {

using ipcpoke::Parcel;
using ipcpoke::status_t;
using ipcpoke::String16;

constexpr const char* DEFINITION = R"(interface bench.IDescribedEcho;
/// Answers the text it is sent.
echo(text: string) -> (echoed: string) = 1;
)";

class DescribedEcho : public ipcpoke::Service {
 public:
  DescribedEcho() : Service(String16("bench.IDescribedEcho")) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    if (code == ipcpoke::INTERFACE_DEFINITION_QUERY)
      return reply->writeString16(String16(DEFINITION));
    if (code != 1) return ipcpoke::UNKNOWN_TRANSACTION;
    if (data.enforceInterface(interfaceName()) != ipcpoke::OK) return ipcpoke::BAD_INTERFACE;
    String16 text;
    bool isNull = false;
    status_t status = data.readString16(&text, &isNull);
    if (status != ipcpoke::OK) return status;
    if (isNull || data.dataAvail() != 0) return ipcpoke::BAD_VALUE;
    return reply->writeString16(text);
  }
};

ipcpoke::ServiceHost* runningHost = nullptr;

void onStopSignal(int) {
  if (runningHost != nullptr) runningHost->requestStop();
}

}  // namespace

int main() {
  ipcpoke::ServiceHost host;
  status_t status = host.addService(String16("described-echo"), new DescribedEcho());
  if (status != ipcpoke::OK) {
    std::fprintf(stderr, "bench-described-echo: cannot register: %d\n", status);
    return 3;
  }
  runningHost = &host;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  status = host.run();
  // The host goes with this scope: a stop signal that comes while the program ends must not
  // reach it.
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  return status == ipcpoke::OK ? 0 : 1;
}
