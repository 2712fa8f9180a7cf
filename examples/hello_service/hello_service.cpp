// hello_service: a complete service of the ipcpoke platform. It registers "hello" with the manager
// and answers code 1, whose request holds a name, with a greeting, and code 2 with the caller's
// uid, until SIGTERM or SIGINT.
//
//   ipcpoke call hello 1 s16 world    # the reply holds the string "Hello, world!"
//   ipcpoke call hello 2              # the reply holds the uid ipcpoke ran as
#include <ipcpoke/service.h>

#include <csignal>
#include <cstdio>
#include <string>

using namespace ipcpoke;

class HelloService : public Service {
 public:
  static constexpr uint32_t SAY_HELLO = 1;
  static constexpr uint32_t WHO_CALLS = 2;

  HelloService() : Service(String16("example.IHello")) {}

  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
    // The caller as the kernel saw it reach the manager, which no client can claim otherwise.
    if (code == WHO_CALLS) return reply->writeInt32(static_cast<int32_t>(callerIdentity().uid));
    if (code != SAY_HELLO) return UNKNOWN_TRANSACTION;
    if (data.enforceInterface(interfaceName()) != OK) return BAD_INTERFACE;
    String16 name;
    if (status_t status = data.readString16(&name); status != OK) return status;
    return reply->writeString16(String16(u"Hello, " + std::u16string(name.view()) + u"!"));
  }
};

static ServiceHost* host;

int main() {
  ServiceHost serviceHost;
  host = &serviceHost;
  std::signal(SIGTERM, [](int) { host->requestStop(); });
  std::signal(SIGINT, [](int) { host->requestStop(); });
  status_t status = serviceHost.addService(String16("hello"), sp<Service>(new HelloService()));
  if (status != OK) {
    std::fprintf(stderr, "hello_service: cannot register \"hello\": %s\n", statusName(status));
    return 1;
  }
  return serviceHost.run() == OK ? 0 : 1;
}
