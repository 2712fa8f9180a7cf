// The value encodings of docs/protocol.md as overloads over C++ types, for the code the interface
// generator writes (and for hand-written code that wants the same bytes). Each overload is one
// Parcel call or a count and a loop over them, so a generated proxy costs what a hand-built parcel
// does. The generated code adds readField/writeField for its structures in its own namespace,
// where the array templates find them by argument-dependent lookup.
//
// Reads are strict as the generated stubs need: NOT_ENOUGH_DATA when the value is cut short,
// BAD_VALUE for a null where a string must not be null, a bool other than 0 or 1, a binder other
// than the null one, or a negative count.
//
// Thread-safety: pure functions over the parcel they are given.
#ifndef IPCPOKE_INTERFACE_CODEC_H_
#define IPCPOKE_INTERFACE_CODEC_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ipcpoke/parcel.h"
#include "ipcpoke/status.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// The value of the definition type `binder`: the null binder, the only one a parcel carries.
struct NullBinder {
  bool operator==(const NullBinder&) const = default;
};

namespace codec {

// Every encoded value takes at least four bytes, so a count the rest of the parcel cannot hold is
// refused before anything is allocated for it.
inline status_t readCount(const Parcel& parcel, size_t* count) {
  int32_t value = 0;
  if (status_t status = parcel.readInt32(&value); status != OK) return status;
  if (value < 0) return BAD_VALUE;
  if (static_cast<size_t>(value) > parcel.dataAvail() / 4) return NOT_ENOUGH_DATA;
  *count = static_cast<size_t>(value);
  return OK;
}

inline status_t writeField(Parcel* parcel, int32_t value) { return parcel->writeInt32(value); }
inline status_t writeField(Parcel* parcel, uint32_t value) { return parcel->writeUint32(value); }
inline status_t writeField(Parcel* parcel, int64_t value) { return parcel->writeInt64(value); }
inline status_t writeField(Parcel* parcel, bool value) { return parcel->writeBool(value); }
inline status_t writeField(Parcel* parcel, double value) { return parcel->writeDouble(value); }
inline status_t writeField(Parcel* parcel, const String16& value) {
  return parcel->writeString16(value.data(), value.size());
}
inline status_t writeField(Parcel* parcel, const std::optional<String16>& value) {
  return value ? parcel->writeString16(value->data(), value->size()) : parcel->writeNullString16();
}
inline status_t writeField(Parcel* parcel, NullBinder) { return parcel->writeStrongBinder(nullptr); }
inline status_t writeField(Parcel* parcel, const std::vector<uint8_t>& value) {
  return parcel->writeByteArray(value.data(), value.size());
}

inline status_t readField(const Parcel& parcel, int32_t* value) { return parcel.readInt32(value); }
inline status_t readField(const Parcel& parcel, uint32_t* value) { return parcel.readUint32(value); }
inline status_t readField(const Parcel& parcel, int64_t* value) { return parcel.readInt64(value); }
inline status_t readField(const Parcel& parcel, bool* value) { return parcel.readBool(value); }
inline status_t readField(const Parcel& parcel, double* value) { return parcel.readDouble(value); }
inline status_t readField(const Parcel& parcel, String16* value) {
  bool isNull = false;
  status_t status = parcel.readString16(value, &isNull);
  return status == OK && isNull ? BAD_VALUE : status;
}
inline status_t readField(const Parcel& parcel, std::optional<String16>* value) {
  String16 text;
  bool isNull = false;
  if (status_t status = parcel.readString16(&text, &isNull); status != OK) return status;
  if (isNull) {
    value->reset();
  } else {
    *value = std::move(text);
  }
  return OK;
}
inline status_t readField(const Parcel& parcel, NullBinder*) { return parcel.readNullBinder(); }
inline status_t readField(const Parcel& parcel, std::vector<uint8_t>* value) {
  return parcel.readByteArray(value);
}

template <typename T>
status_t writeField(Parcel* parcel, const std::vector<T>& value) {
  if (value.size() > INT32_MAX) return TOO_LARGE;
  if (status_t status = parcel->writeInt32(static_cast<int32_t>(value.size())); status != OK) {
    return status;
  }
  for (const T& item : value) {
    if (status_t status = writeField(parcel, item); status != OK) return status;
  }
  return OK;
}

template <typename T>
status_t readField(const Parcel& parcel, std::vector<T>* value) {
  size_t count = 0;
  if (status_t status = readCount(parcel, &count); status != OK) return status;
  value->clear();
  value->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Read into a local and moved in, which std::vector<bool> needs as well.
    T item{};
    if (status_t status = readField(parcel, &item); status != OK) return status;
    value->push_back(std::move(item));
  }
  return OK;
}

}  // namespace codec
}  // namespace ipcpoke

#endif  // IPCPOKE_INTERFACE_CODEC_H_
