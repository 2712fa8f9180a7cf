// Little-endian loads and stores: how every integer of the wire format is laid out, whatever the
// host's byte order. The caller guarantees the bytes are there.
//
// Thread-safety: pure functions.
#ifndef IPCPOKE_WIRE_LITTLE_ENDIAN_H_
#define IPCPOKE_WIRE_LITTLE_ENDIAN_H_

#include <cstdint>

namespace ipcpoke {

inline void storeLe16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

inline void storeLe32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

inline uint16_t loadLe16(const uint8_t* in) {
  return static_cast<uint16_t>(uint16_t{in[0]} | uint16_t{in[1]} << 8);
}

inline uint32_t loadLe32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

}  // namespace ipcpoke

#endif  // IPCPOKE_WIRE_LITTLE_ENDIAN_H_
