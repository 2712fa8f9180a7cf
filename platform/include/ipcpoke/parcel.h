// Parcel: the bytes of one request or reply, written and read as typed values.
//
// Layout, all integers little-endian:
//   int32         four bytes; uint32 the same.
//   int64         eight bytes, low word first.
//   bool          an int32, 0 or 1; any other value reads as BAD_VALUE.
//   double        the eight bytes of its IEEE 754 binary64 pattern, as an int64 (NaN payloads kept).
//   byte array    int32 count of bytes, the bytes, zero bytes up to a multiple of four.
//   String16      int32 length in units, the units, one zero unit, zero bytes up to a multiple of
//                 four. A length of -1 (and nothing after it) is the null string.
//   interface     the interface name written as a String16.
//   binder        two int32 words: the object kind (0 for null) and its value (0). Only the null
//                 handle can be written; a live handle cannot cross a parcel.
//
// A Parcel owns its bytes. It is a checked state machine: a write that would take the data past
// MAX_SIZE appends nothing and leaves the parcel in error (errorCheck()), after which every write
// answers that error; a read that would go past the end answers NOT_ENOUGH_DATA (or BAD_VALUE for
// a malformed length) and leaves the read position where it was. No read ever touches a byte
// beyond dataSize(). Reads are const: the read position is the only thing they change.
//
// Thread-safety: none; one owner at a time.
#ifndef IPCPOKE_PARCEL_H_
#define IPCPOKE_PARCEL_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipcpoke/ref_base.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

class IBinder;
class TextOutput;

class Parcel {
 public:
  // Largest request or reply, in bytes, that a transaction carries.
  static constexpr size_t MAX_SIZE = 1 << 20;

  Parcel() = default;

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeString16(const String16& text);
  status_t writeString16(const char16_t* units, size_t length);
  // Writes length -1.
  status_t writeNullString16();
  status_t writeInterfaceToken(const String16& interfaceName);
  // Only a null handle is accepted; a live one answers BAD_VALUE and writes nothing.
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // Appends raw bytes, padded with zeros to a multiple of four.
  status_t writeBytes(const void* bytes, size_t length);
  status_t writeInt64(int64_t value);
  status_t writeBool(bool value);
  status_t writeDouble(double value);
  // A counted byte array: the count, then writeBytes().
  status_t writeByteArray(const uint8_t* bytes, size_t length);

  status_t readInt32(int32_t* value) const;
  // Answers the value, or 0 when no int32 is left.
  int32_t readInt32() const;
  status_t readUint32(uint32_t* value) const;
  // Reads one String16; `isNull`, when given, tells a null string from an empty one.
  // NOT_ENOUGH_DATA when it runs past the data; BAD_VALUE for a count below -1 or a terminator
  // or padding byte that is not zero (docs/protocol.md, Payload values).
  status_t readString16(String16* text, bool* isNull = nullptr) const;
  // Answers the string, or an empty one when it is null or cannot be read.
  String16 readString16() const;
  status_t readInt64(int64_t* value) const;
  // BAD_VALUE, reading nothing, for a word other than 0 or 1.
  status_t readBool(bool* value) const;
  status_t readDouble(double* value) const;
  // A counted byte array; BAD_VALUE for a negative count, NOT_ENOUGH_DATA when the bytes or their
  // padding are not all there. Nothing is allocated before the count is known to fit.
  status_t readByteArray(std::vector<uint8_t>* bytes) const;
  // Reads a binder object, which can only be the null handle: BAD_VALUE for any other kind or
  // value.
  status_t readNullBinder() const;
  // Reads an interface token and answers BAD_INTERFACE unless it names `interfaceName`.
  status_t enforceInterface(const String16& interfaceName) const;

  const uint8_t* data() const { return data_.data(); }
  size_t dataSize() const { return data_.size(); }
  size_t dataPosition() const { return position_; }
  size_t dataAvail() const { return data_.size() - position_; }
  // Moves the read position; a position past the end is clamped to the end.
  void setDataPosition(size_t position) const;
  // Replaces the contents with a copy of `bytes` and rewinds; TOO_LARGE beyond MAX_SIZE.
  status_t setData(const uint8_t* bytes, size_t length);
  // Empties the parcel and clears its error.
  void freeData();
  // OK, or the error that stopped the writes.
  status_t errorCheck() const { return error_; }

  // Renders the data for people: "Parcel()" when empty, otherwise "Parcel(", a newline, one line
  // per 16 bytes ("  0x" offset ": " four little-endian words, then the bytes between quotes with
  // anything outside 0x20..0x7E as '.'), and ")". The caller ends the line. `flags` is reserved.
  void print(TextOutput& out, uint32_t flags = 0) const;

 private:
  status_t grow(size_t extra, uint8_t** out);
  const uint8_t* peek(size_t length) const;

  std::vector<uint8_t> data_;
  mutable size_t position_ = 0;
  status_t error_ = OK;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_PARCEL_H_
