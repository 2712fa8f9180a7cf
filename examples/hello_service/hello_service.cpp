// hello_service: a complete service of the ipcpoke platform, written against its interface
// definition hello.ipi, from which ipcpoke_add_interface() generates example::IHelloStub. It
// registers "hello" with the manager and answers sayHello (code 1) with a greeting and whoCalls
// (code 2) with the caller's uid, until SIGTERM or SIGINT.
//
//   ipcpoke call hello 1 s16 world    # the reply holds the string "Hello, world!"
//   ipcpoke call hello 2              # the reply holds the uid ipcpoke ran as
#include <csignal>
#include <cstdio>
#include <string>

#include "hello_interface.h"

using namespace ipcpoke;

class HelloService : public example::IHelloStub {
 protected:
  // The stub has checked the token and read the name; a malformed request never gets here.
  status_t sayHello(const String16& name, String16* greeting) override {
    *greeting = String16(u"Hello, " + std::u16string(name.view()) + u"!");
    return OK;
  }

  // The caller as the kernel saw it reach the manager, which no client can claim otherwise.
  status_t whoCalls(uint32_t* uid) override {
    *uid = static_cast<uint32_t>(callerIdentity().uid);
    return OK;
  }
};

static ServiceHost* host;

int main() {
  ServiceHost serviceHost;
  // Made after the host, so it goes before it on every return: a stop signal that comes while
  // the program ends must not reach a host already gone.
  struct IgnoreStopSignalsAtExit {
    ~IgnoreStopSignalsAtExit() {
      std::signal(SIGTERM, SIG_IGN);
      std::signal(SIGINT, SIG_IGN);
    }
  } ignoreAtExit;
  host = &serviceHost;
  std::signal(SIGTERM, [](int) { host->requestStop(); });
  std::signal(SIGINT, [](int) { host->requestStop(); });
  status_t status = serviceHost.addService(String16("hello"), sp<Service>(new HelloService()));
  if (status != OK) {
    std::fprintf(stderr, "hello_service: cannot register \"hello\": %s\n", statusName(status));
    return 1;
  }
  status = serviceHost.run();
  return status == OK ? 0 : 1;
}
