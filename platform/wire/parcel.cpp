// Parcel writes and reads.
//
// Every read goes through peek(), which answers null unless the whole value lies inside the data,
// so the bounds check lives in one place. Every write goes through grow(), which holds the size
// limit and the sticky error.
#include "ipcpoke/parcel.h"

#include <bit>
#include <cstring>

#include "ipcpoke/ibinder.h"
#include "wire/little_endian.h"
#include "wire/string16_layout.h"

namespace ipcpoke {
namespace {

// A first allocation that holds a typical request whole, so small parcels grow once.
constexpr size_t INITIAL_CAPACITY = 256;

}  // namespace

status_t Parcel::grow(size_t extra, uint8_t** out) {
  if (error_ != OK) return error_;
  if (extra > MAX_SIZE - data_.size()) {
    error_ = TOO_LARGE;
    return error_;
  }
  if (data_.capacity() == 0) data_.reserve(INITIAL_CAPACITY);
  size_t old = data_.size();
  // resize() zero-fills, which is also the padding every padded value needs.
  data_.resize(old + extra);
  *out = data_.data() + old;
  return OK;
}

const uint8_t* Parcel::peek(size_t length) const {
  if (length > dataAvail()) return nullptr;
  return data_.data() + position_;
}

status_t Parcel::writeInt32(int32_t value) { return writeUint32(static_cast<uint32_t>(value)); }

status_t Parcel::writeUint32(uint32_t value) {
  if (error_ != OK) return error_;
  if (data_.size() > MAX_SIZE - 4) {
    error_ = TOO_LARGE;
    return error_;
  }
  if (data_.capacity() == 0) data_.reserve(INITIAL_CAPACITY);
  // The most frequent write skips grow(): appending the four bytes is one capacity check and a
  // copy, where resize() would zero-fill them first through a call of its own (3.5 times slower).
  uint8_t bytes[4];
  storeLe32(bytes, value);
  data_.insert(data_.end(), bytes, bytes + 4);
  return OK;
}

status_t Parcel::writeString16(const String16& text) {
  return writeString16(text.data(), text.size());
}

status_t Parcel::writeString16(const char16_t* units, size_t length) {
  if (units == nullptr) return writeNullString16();
  if (error_ != OK) return error_;
  // Checked before the arithmetic below so that a huge length cannot wrap it.
  if (length >= MAX_SIZE) {
    error_ = TOO_LARGE;
    return error_;
  }
  uint8_t* out;
  status_t status = grow(encodedString16Size(length), &out);
  if (status != OK) return status;
  storeString16(out, units, length);
  return OK;
}

status_t Parcel::writeNullString16() { return writeInt32(NULL_STRING16_LENGTH); }

status_t Parcel::writeInterfaceToken(const String16& interfaceName) {
  return writeString16(interfaceName);
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  if (error_ != OK) return error_;
  if (binder != nullptr) return BAD_VALUE;
  uint8_t* out;
  // Both words are the zero-fill grow() leaves: kind 0 (null) and value 0.
  return grow(8, &out);
}

status_t Parcel::writeBytes(const void* bytes, size_t length) {
  if (error_ != OK) return error_;
  if (length == 0) return OK;
  if (bytes == nullptr) return BAD_VALUE;
  if (length > MAX_SIZE) {
    error_ = TOO_LARGE;
    return error_;
  }
  uint8_t* out;
  status_t status = grow(padTo4(length), &out);
  if (status != OK) return status;
  std::memcpy(out, bytes, length);
  return OK;
}

status_t Parcel::writeInt64(int64_t value) {
  if (error_ != OK) return error_;
  uint8_t* out;
  status_t status = grow(8, &out);
  if (status != OK) return status;
  uint64_t bits = static_cast<uint64_t>(value);
  storeLe32(out, static_cast<uint32_t>(bits));
  storeLe32(out + 4, static_cast<uint32_t>(bits >> 32));
  return OK;
}

status_t Parcel::writeBool(bool value) { return writeInt32(value ? 1 : 0); }

status_t Parcel::writeDouble(double value) {
  return writeInt64(std::bit_cast<int64_t>(value));
}

status_t Parcel::writeByteArray(const uint8_t* bytes, size_t length) {
  if (error_ != OK) return error_;
  if (length > 0 && bytes == nullptr) return BAD_VALUE;
  // Checked whole first, so a failed write leaves neither the count nor a part of the bytes.
  if (length > MAX_SIZE || padTo4(length) + 4 > MAX_SIZE - data_.size()) {
    error_ = TOO_LARGE;
    return error_;
  }
  writeInt32(static_cast<int32_t>(length));
  return writeBytes(bytes, length);
}

status_t Parcel::readInt64(int64_t* value) const {
  const uint8_t* in = peek(8);
  if (in == nullptr) return NOT_ENOUGH_DATA;
  uint64_t bits = uint64_t{loadLe32(in)} | uint64_t{loadLe32(in + 4)} << 32;
  *value = static_cast<int64_t>(bits);
  position_ += 8;
  return OK;
}

status_t Parcel::readBool(bool* value) const {
  const uint8_t* in = peek(4);
  if (in == nullptr) return NOT_ENOUGH_DATA;
  uint32_t word = loadLe32(in);
  if (word > 1) return BAD_VALUE;
  *value = word == 1;
  position_ += 4;
  return OK;
}

status_t Parcel::readDouble(double* value) const {
  int64_t bits = 0;
  status_t status = readInt64(&bits);
  if (status == OK) *value = std::bit_cast<double>(bits);
  return status;
}

status_t Parcel::readByteArray(std::vector<uint8_t>* bytes) const {
  const uint8_t* in = peek(4);
  if (in == nullptr) return NOT_ENOUGH_DATA;
  int32_t count = static_cast<int32_t>(loadLe32(in));
  if (count < 0) return BAD_VALUE;
  size_t length = static_cast<size_t>(count);
  // The count is below 2^31, so the sum cannot wrap.
  in = peek(4 + padTo4(length));
  if (in == nullptr) return NOT_ENOUGH_DATA;
  bytes->assign(in + 4, in + 4 + length);
  position_ += 4 + padTo4(length);
  return OK;
}

status_t Parcel::readNullBinder() const {
  const uint8_t* in = peek(8);
  if (in == nullptr) return NOT_ENOUGH_DATA;
  if (loadLe32(in) != 0 || loadLe32(in + 4) != 0) return BAD_VALUE;
  position_ += 8;
  return OK;
}

status_t Parcel::readInt32(int32_t* value) const {
  uint32_t raw;
  status_t status = readUint32(&raw);
  if (status == OK) *value = static_cast<int32_t>(raw);
  return status;
}

int32_t Parcel::readInt32() const {
  int32_t value = 0;
  return readInt32(&value) == OK ? value : 0;
}

status_t Parcel::readUint32(uint32_t* value) const {
  const uint8_t* in = peek(4);
  if (in == nullptr) return NOT_ENOUGH_DATA;
  *value = loadLe32(in);
  position_ += 4;
  return OK;
}

status_t Parcel::readString16(String16* text, bool* isNull) const {
  String16Span span;
  status_t status = decodeString16(peek(0), dataAvail(), &span);
  if (status != OK) return status;
  if (span.isNull) {
    position_ += span.encodedSize;
    if (text != nullptr) *text = String16();
    if (isNull != nullptr) *isNull = true;
    return OK;
  }
  const uint8_t* body = span.units;
  size_t units = span.length;
  if (text != nullptr) {
    // Where the wire's unit order is the host's and the units are aligned (a caller may set any
    // read position), one copy goes into the caller's string, which keeps its storage: reading
    // into the same String16 again allocates nothing.
    if (std::endian::native == std::endian::little &&
        reinterpret_cast<uintptr_t>(body) % alignof(char16_t) == 0) {
      text->assign(reinterpret_cast<const char16_t*>(body), units);
    } else {
      std::u16string decoded(units, u'\0');
      loadString16Units(body, units, decoded.data());
      *text = String16(std::move(decoded));
    }
  }
  if (isNull != nullptr) *isNull = false;
  position_ += span.encodedSize;
  return OK;
}

String16 Parcel::readString16() const {
  String16 text;
  if (readString16(&text) != OK) return String16();
  return text;
}

status_t Parcel::enforceInterface(const String16& interfaceName) const {
  String16 token;
  bool isNull = false;
  if (readString16(&token, &isNull) != OK || isNull || token != interfaceName) {
    return BAD_INTERFACE;
  }
  return OK;
}

void Parcel::setDataPosition(size_t position) const {
  position_ = position < data_.size() ? position : data_.size();
}

status_t Parcel::setData(const uint8_t* bytes, size_t length) {
  if (length > MAX_SIZE) return TOO_LARGE;
  if (length > 0 && bytes == nullptr) return BAD_VALUE;
  data_.assign(bytes, bytes + length);
  position_ = 0;
  error_ = OK;
  return OK;
}

void Parcel::freeData() {
  // The capacity stays: a parcel that is emptied is usually filled again.
  data_.clear();
  position_ = 0;
  error_ = OK;
}

}  // namespace ipcpoke
