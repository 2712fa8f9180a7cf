// How a String16 is laid out on the wire, for Parcel and for the manager's payloads alike: a
// little-endian int32 count of UTF-16 units (-1 for a null string), the units little-endian, one
// zero unit, then zero bytes up to a multiple of four. Callers check bounds before they call.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_STRING16_LAYOUT_H_
#define IPCPOKE_WIRE_STRING16_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "wire/little_endian.h"

namespace ipcpoke {

constexpr int32_t NULL_STRING16_LENGTH = -1;

constexpr size_t padTo4(size_t length) { return (length + 3) & ~size_t{3}; }

// Bytes of a non-null String16 of `units` code units, count and padding included.
constexpr size_t encodedString16Size(size_t units) { return 4 + padTo4((units + 1) * 2); }

// Writes the count and the units; the terminator and the padding are the zero bytes `out`
// already holds (encodedString16Size(length) of them).
inline void storeString16(uint8_t* out, const char16_t* units, size_t length) {
  storeLe32(out, static_cast<uint32_t>(length));
  out += 4;
  for (size_t i = 0; i < length; ++i) storeLe16(out + 2 * i, static_cast<uint16_t>(units[i]));
}

// Reads `length` units that start at `in` (just past the count).
inline void loadString16Units(const uint8_t* in, size_t length, char16_t* out) {
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char16_t>(loadLe16(in + 2 * i));
}

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_STRING16_LAYOUT_H_
