// How a String16 is laid out on the wire, for Parcel and for the manager's payloads alike: a
// little-endian int32 count of UTF-16 units (-1 for a null string), the units little-endian, one
// zero unit, then zero bytes up to a multiple of four. decodeString16 is the one reader of it and
// checks every bound itself; the other functions' callers check bounds before they call.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_STRING16_LAYOUT_H_
#define IPCPOKE_WIRE_STRING16_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "ipcpoke/status.h"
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

// Where a String16 lies in a buffer, as decodeString16 found it.
struct String16Span {
  const uint8_t* units = nullptr;  // `length` little-endian units, not necessarily aligned
  size_t length = 0;
  bool isNull = false;
  size_t encodedSize = 0;  // the bytes it takes, count and padding included
};

// Reads the String16 at the start of the `size` bytes at `data`, with the strictness
// docs/protocol.md states: OK with `span` set; NOT_ENOUGH_DATA when it would run past `size`;
// BAD_VALUE for a count below -1, a terminating unit that is not zero or padding that is not
// zero bytes. Bytes after it are not looked at.
inline status_t decodeString16(const uint8_t* data, size_t size, String16Span* span) {
  if (size < 4) return NOT_ENOUGH_DATA;
  int32_t count = static_cast<int32_t>(loadLe32(data));
  if (count < NULL_STRING16_LENGTH) return BAD_VALUE;
  if (count == NULL_STRING16_LENGTH) {
    *span = String16Span{nullptr, 0, true, 4};
    return OK;
  }
  size_t units = static_cast<size_t>(count);
  // Compared by division first: units * 2 cannot overflow once units fits in half the bytes.
  if (units >= (size - 4) / 2) return NOT_ENOUGH_DATA;
  size_t total = encodedString16Size(units);
  if (total > size) return NOT_ENOUGH_DATA;
  const uint8_t* body = data + 4;
  for (size_t i = 2 * units; i < total - 4; ++i) {
    if (body[i] != 0) return BAD_VALUE;  // the terminator, then the padding
  }
  *span = String16Span{body, units, false, total};
  return OK;
}

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_STRING16_LAYOUT_H_
