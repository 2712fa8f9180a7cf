/*
 * Implements the demo's echo, adder, caller identity and calculator services. The first two work
 * on the raw parcels in onTransact(), while the other two only fill the out-parameters of typed
 * methods. Nothing is kept between calls, and the integer additions wrap at 32 bits.
 */
#include "demo_services.h"

#include <algorithm>
#include <string>

namespace ipcpoke {

EchoService::EchoService() : Service(String16(ECHO_INTERFACE)) {}

status_t EchoService::onTransact(uint32_t, const Parcel& data, Parcel* reply, uint32_t) {
  return reply->setData(data.data(), data.dataSize());
}

AdderService::AdderService() : Service(String16(ADDER_INTERFACE)) {}

status_t AdderService::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) {
  // Answered ahead of the token check, so asking for the definition needs no interface token.
  if (code == INTERFACE_DEFINITION_QUERY) return reply->writeString16(String16(demo::IAdder::DEFINITION));
  if (code != ADD_CODE) return UNKNOWN_TRANSACTION;
  if (data.enforceInterface(interfaceName()) != OK) return BAD_INTERFACE;
  uint32_t sum = 0;
  // With 10 bytes left after the token, two values are read and 2 bytes remain, which the check
  // below refuses. With none left the sum is 0.
  while (data.dataAvail() >= sizeof(int32_t)) {
    int32_t value = 0;
    data.readInt32(&value);
    // Unsigned arithmetic: the sum wraps at 32 bits instead of overflowing.
    sum += static_cast<uint32_t>(value);
  }
  if (data.dataAvail() != 0) return NOT_ENOUGH_DATA;
  return reply->writeInt32(static_cast<int32_t>(sum));
}

status_t WhoAmIService::whoami(uint32_t* uid, uint32_t* gid, int32_t* pid) {
  CallerIdentity caller = callerIdentity();
  *uid = static_cast<uint32_t>(caller.uid);
  *gid = static_cast<uint32_t>(caller.gid);
  *pid = static_cast<int32_t>(caller.pid);
  return OK;
}

namespace {

// Unsigned arithmetic: sums wrap at 32 bits instead of overflowing.
int32_t wrappingAdd(int32_t a, int32_t b) {
  // For example, 2147483647 + 1 gives -2147483648; adding the signed values directly would be
  // undefined behaviour.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace

status_t CalcService::add(int32_t a, int32_t b, int32_t* sum) {
  *sum = wrappingAdd(a, b);
  return OK;
}

status_t CalcService::sum(const std::vector<int32_t>& values, int32_t* total, uint32_t* count) {
  // Adds onto what *total already holds, so the caller must pass it in as zero to get the plain
  // sum.
  for (int32_t value : values) *total = wrappingAdd(*total, value);
  *count = static_cast<uint32_t>(values.size());
  return OK;
}

status_t CalcService::join(const std::vector<String16>& parts, const String16& separator,
                           String16* joined) {
  std::u16string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: "a", "b", "c" with "-" give "a-b-c". Empty parts keep
    // theirs, and an empty list gives an empty string.
    if (i > 0) text += separator.view();
    text += parts[i].view();
  }
  *joined = String16(std::move(text));
  return OK;
}

status_t CalcService::shout(const String16& text, String16* loud, uint32_t* units) {
  std::u16string upper(text.view());
  for (char16_t& unit : upper) {
    // Only ASCII letters change, one unit for one unit, so the input's size is also the result's.
    // It counts UTF-16 units: a surrogate pair counts as 2.
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  *loud = String16(std::move(upper));
  *units = static_cast<uint32_t>(text.size());
  return OK;
}

status_t CalcService::move(const demo::Shape& shape, int32_t dx, int32_t dy, demo::Shape* moved,
                           demo::Point* low, demo::Point* high) {
  *moved = shape;
  for (size_t i = 0; i < moved->corners.size(); ++i) {
    demo::Point& corner = moved->corners[i];
    corner.x = wrappingAdd(corner.x, dx);
    corner.y = wrappingAdd(corner.y, dy);
    // The first moved corner seeds both bounds; a shape without corners leaves low and high
    // untouched. Corners (0,5) and (3,1) moved by (1,-1) become (1,4) and (4,0), so low is (1,0)
    // and high is (4,4), neither of them a corner.
    if (i == 0) {
      *low = corner;
      *high = corner;
    }
    low->x = std::min(low->x, corner.x);
    low->y = std::min(low->y, corner.y);
    high->x = std::max(high->x, corner.x);
    high->y = std::max(high->y, corner.y);
  }
  return OK;
}

// A zero divisor is not refused: with IEEE doubles 1/0 gives infinity and 0/0 NaN, still with OK.
status_t CalcService::divide(double a, double b, double* quotient) {
  *quotient = a / b;
  return OK;
}

}  // namespace ipcpoke
