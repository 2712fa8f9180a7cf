/*
 * Flattens typed values into one parcel, in list order, and prints a parcel as the text that tests
 * compare with the tool's output. Callers nest the two steps, so a changed write here changes
 * their expected text.
 */
#include "harness/request_values.h"

#include "harness/parcel_text.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/string16.h"

namespace ipcpoke::harness {
namespace {

// Tests presence, not length: an empty but present text still goes through writeString16, while an
// absent one becomes a lone -1.
void writeTextOrNull(Parcel* parcel, const std::optional<std::u16string>& text) {
  if (text) {
    parcel->writeString16(String16(*text));
  } else {
    parcel->writeInt32(-1);
  }
}

}  // namespace

Parcel requestOf(const std::u16string& interfaceName, const std::vector<Value>& values) {
  Parcel parcel;
  parcel.writeInterfaceToken(String16(interfaceName));
  for (const Value& value : values) {
    if (const int32_t* number = std::get_if<int32_t>(&value)) {
      parcel.writeInt32(*number);
    } else if (const std::u16string* text = std::get_if<std::u16string>(&value)) {
      parcel.writeString16(String16(*text));
    } else if (std::holds_alternative<NullBinder>(value)) {
      parcel.writeStrongBinder(nullptr);
    } else {
      // Only Intent is left here; a new type in Value without its own branch would make std::get
      // throw.
      const Intent& intent = std::get<Intent>(value);
      // A default Intent writes -1, -1, -1, 0, -1, 0, -1.
      writeTextOrNull(&parcel, intent.action);
      writeTextOrNull(&parcel, intent.data);
      writeTextOrNull(&parcel, intent.type);
      parcel.writeInt32(intent.launchFlags);
      writeTextOrNull(&parcel, intent.component);
      parcel.writeInt32(0);
      parcel.writeInt32(-1);
    }
  }
  return parcel;
}

Parcel int32Reply(int32_t value) {
  Parcel parcel;
  parcel.writeInt32(value);
  return parcel;
}

std::string resultLine(const Parcel& reply) { return "Result: " + printedParcel(reply) + "\n"; }

}  // namespace ipcpoke::harness
