// The demo's four services, kept apart from its main() so tests and benchmarks can host them too.
//
// EchoService ("demo.IEcho") answers every code with the request's bytes unchanged.
// AdderService ("demo.IAdder") answers code ADD_CODE: after the interface token, int32 values up
// to the end of the request, and the reply is one int32, their sum wrapping at 32 bits. A request
// with another token fails BAD_INTERFACE, one ending in a fragment shorter than an int32 fails
// NOT_ENOUGH_DATA, and any other code but one fails UNKNOWN_TRANSACTION: it answers
// INTERFACE_DEFINITION_QUERY with interfaces/adder.ipi, which describes code 1
// with two values.
// WhoAmIService ("demo.IWhoAmI", interfaces/whoami.ipi) answers code 1 with three values: the
// caller's uid, gid and pid, as callerIdentity() tells them.
// CalcService ("demo.ICalc", interfaces/calc.ipi) adds, sums, joins, shouts, moves and divides.
// WhoAmIService and CalcService are generated stubs: they publish their definitions and check
// every request before their code sees it. EchoService cannot be described (any code, any bytes)
// and publishes none.
//
// All are stateless; the host that serves them owns them through sp<>.
// Thread-safety: stateless, so any thread may call them.
#ifndef IPCPOKE_DEMO_DEMO_SERVICES_H_
#define IPCPOKE_DEMO_DEMO_SERVICES_H_

#include <cstdint>
#include <vector>

#include "adder_interface.h"
#include "calc_interface.h"
#include "ipcpoke/service.h"
#include "whoami_interface.h"

namespace ipcpoke {

constexpr const char* ECHO_INTERFACE = "demo.IEcho";
constexpr const char* ADDER_INTERFACE = "demo.IAdder";
constexpr const char* WHOAMI_INTERFACE = "demo.IWhoAmI";
constexpr const char* CALC_INTERFACE = "demo.ICalc";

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

class WhoAmIService : public demo::IWhoAmIStub {
 protected:
  status_t whoami(uint32_t* uid, uint32_t* gid, int32_t* pid) override;
};

class CalcService : public demo::ICalcStub {
 protected:
  status_t add(int32_t a, int32_t b, int32_t* sum) override;
  status_t sum(const std::vector<int32_t>& values, int32_t* total, uint32_t* count) override;
  status_t join(const std::vector<String16>& parts, const String16& separator,
                String16* joined) override;
  status_t shout(const String16& text, String16* loud, uint32_t* units) override;
  status_t move(const demo::Shape& shape, int32_t dx, int32_t dy, demo::Shape* moved,
                demo::Point* low, demo::Point* high) override;
  status_t divide(double a, double b, double* quotient) override;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_DEMO_DEMO_SERVICES_H_
