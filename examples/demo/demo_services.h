// The demo's three services, kept apart from its main() so tests and benchmarks can host them too.
//
// EchoService ("demo.IEcho") answers every code with the request's bytes unchanged.
// AdderService ("demo.IAdder") answers code ADD_CODE: after the interface token, int32 values up
// to the end of the request, and the reply is one int32, their sum wrapping at 32 bits. A request
// with another token fails BAD_INTERFACE, one ending in a fragment shorter than an int32 fails
// NOT_ENOUGH_DATA, and any other code fails UNKNOWN_TRANSACTION.
// WhoAmIService ("demo.IWhoAmI") answers every code, whatever the request, with three int32
// values: the caller's uid, gid and pid, as callerIdentity() tells them.
//
// All are stateless; the host that serves them owns them through sp<>.
// Thread-safety: stateless, so any thread may call them.
#ifndef IPCPOKE_DEMO_DEMO_SERVICES_H_
#define IPCPOKE_DEMO_DEMO_SERVICES_H_

#include <cstdint>

#include "ipcpoke/service.h"

namespace ipcpoke {

constexpr const char* ECHO_INTERFACE = "demo.IEcho";
constexpr const char* ADDER_INTERFACE = "demo.IAdder";
constexpr const char* WHOAMI_INTERFACE = "demo.IWhoAmI";

class EchoService : public Service {
 public:
  EchoService();
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

class AdderService : public Service {
 public:
  static constexpr uint32_t ADD_CODE = 1;

  AdderService();
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

class WhoAmIService : public Service {
 public:
  WhoAmIService();
  status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_DEMO_DEMO_SERVICES_H_
