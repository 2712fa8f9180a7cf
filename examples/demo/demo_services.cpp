/*
 * Answers calls by filling the reply parcel: with a copy of the request, with the sum of its
 * integers, or with the caller's identity. The constructors hand each interface name to Service,
 * and the adder reads it back through interfaceName() to check the request's token.
 */
#include "demo_services.h"

namespace ipcpoke {

EchoService::EchoService() : Service(String16(ECHO_INTERFACE)) {}

status_t EchoService::onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t) {
  return reply->setData(data.data(), data.dataSize());
}

AdderService::AdderService() : Service(String16(ADDER_INTERFACE)) {}

status_t AdderService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  if (code != ADD_CODE) return UNKNOWN_TRANSACTION;
  // This must come before the loop: it reads past the token, which would otherwise be summed as
  // values.
  if (data.enforceInterface(interfaceName()) != OK) return BAD_INTERFACE;
  uint32_t sum = 0;
  while (data.dataAvail() >= sizeof(int32_t)) {
    int32_t value = 0;
    data.readInt32(&value);
    // Unsigned arithmetic: the sum wraps at 32 bits instead of overflowing.
    sum += static_cast<uint32_t>(value);
  }
  // The loop leaves 0 to 3 bytes. Ten bytes after the token are two values and a 2-byte fragment,
  // which fails here; none at all give the sum 0.
  if (data.dataAvail() != 0) return NOT_ENOUGH_DATA;
  return reply->writeInt32(static_cast<int32_t>(sum));
}

WhoAmIService::WhoAmIService() : Service(String16(WHOAMI_INTERFACE)) {}

status_t WhoAmIService::onTransact(uint32_t, const Parcel&, Parcel* reply, uint32_t) {
  CallerIdentity caller = callerIdentity();
  reply->writeInt32(static_cast<int32_t>(caller.uid));
  reply->writeInt32(static_cast<int32_t>(caller.gid));
  return reply->writeInt32(static_cast<int32_t>(caller.pid));
}

}  // namespace ipcpoke
