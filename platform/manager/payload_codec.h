// The manager's payloads: the one String16 that every request carries, and the names of a listing.
//
// decodeNamePayload reads untrusted bytes and accepts exactly one well-formed String16 (length,
// units, a zero unit, zero padding) that fills the payload to its end; anything else is BAD_VALUE,
// so the manager can tell a malformed request from one that merely names nothing. The append
// functions write the same layout for replies.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_MANAGER_PAYLOAD_CODEC_H_
#define IPCPOKE_MANAGER_PAYLOAD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipcpoke/status.h"
#include "wire/string16_layout.h"

namespace ipcpoke {

// Reads one String16 filling all `size` bytes. OK with `name` and `isNull` set (a null string
// leaves `name` empty), or BAD_VALUE for a negative length other than -1, a length past the end,
// a missing terminator, non-zero padding or trailing bytes.
status_t decodeNamePayload(const uint8_t* data, size_t size, std::u16string* name, bool* isNull);

// appendString16 writes encodedString16Size(text.size()) bytes: the layout Parcel uses.
void appendInt32(std::vector<uint8_t>* out, int32_t value);
void appendString16(std::vector<uint8_t>* out, std::u16string_view text);
// Overwrites four bytes at `offset`, which must already exist.
void storeInt32(std::vector<uint8_t>* out, size_t offset, int32_t value);

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_PAYLOAD_CODEC_H_
