/*
 * Turns a String16 name into an interface query payload and back, refusing names over
 * MAX_NAME_UNITS when encoding and payloads that are not exactly one non-null string when
 * decoding.
 */
#include "wire/interface_query.h"

#include "wire/frame.h"
#include "wire/string16_layout.h"

namespace ipcpoke {

status_t encodeInterfaceQuery(const String16& name, std::vector<uint8_t>* payload) {
  payload->clear();
  // The caller's payload is already empty when this fails.
  if (name.size() > MAX_NAME_UNITS) return TOO_LARGE;
  // assign() zero-fills, which is the terminator and the padding.
  payload->assign(encodedString16Size(name.size()), 0);
  storeString16(payload->data(), name.data(), name.size());
  return OK;
}

status_t decodeInterfaceQuery(const uint8_t* data, size_t size, String16* name) {
  String16Span span;
  if (decodeString16(data, size, &span) != OK || span.isNull || span.encodedSize != size) {
    return BAD_VALUE;
  }
  std::u16string units(span.length, u'\0');
  loadString16Units(span.units, span.length, units.data());
  *name = String16(std::move(units));
  return OK;
}

}  // namespace ipcpoke
