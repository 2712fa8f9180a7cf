// A live service's definition, asked for with INTERFACE_DEFINITION_QUERY, and the reading of its
// answer.
#include "interface/value_text.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string8.h"

namespace ipcpoke {
namespace {

bool hasLoneSurrogate(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t unit = units[i];
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit >= 0xDC00 || i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
      return true;
    }
    ++i;
  }
  return false;
}

}  // namespace

status_t fetchInterfaceDefinition(const sp<IBinder>& service, std::string_view expectedInterface,
                                  InterfaceDefinition* definition, std::string* text,
                                  DefinitionError* error) {
  if (service == nullptr) return BAD_VALUE;
  Parcel request;
  Parcel reply;
  status_t status = service->sendTransaction(INTERFACE_DEFINITION_QUERY, request, &reply, 0);
  if (status != OK) return status;
  return readDefinitionReply(reply, expectedInterface, definition, text, error);
}

status_t readDefinitionReply(const Parcel& reply, std::string_view expectedInterface,
                             InterfaceDefinition* definition, std::string* text,
                             DefinitionError* error) {
  reply.setDataPosition(0);
  // A service that predates the query may answer any code with anything (the demo's echo answers
  // with the empty request): only one whole String16 counts as a definition.
  String16 units;
  bool isNull = false;
  if (reply.readString16(&units, &isNull) != OK || isNull || reply.dataAvail() != 0) {
    return UNKNOWN_TRANSACTION;
  }
  // Text that is not UTF-16 (a lone surrogate, which UTF-8 cannot carry) is no definition.
  if (hasLoneSurrogate(units.view())) return UNKNOWN_TRANSACTION;
  String8 utf8 = String8::fromUtf16(units);
  std::string_view published(utf8.c_str(), utf8.size());
  InterfaceDefinition parsed;
  if (parseInterfaceDefinition(published, "(published definition)", &parsed, error) != OK) {
    return BAD_VALUE;
  }
  if (!expectedInterface.empty() && parsed.name != expectedInterface) {
    if (error != nullptr) {
      *error = DefinitionError{"(published definition)", {1, 1},
                               "the definition is of " + parsed.name + ", not of " +
                                   std::string(expectedInterface)};
    }
    return BAD_VALUE;
  }
  *definition = std::move(parsed);
  if (text != nullptr) text->assign(published);
  return OK;
}

}  // namespace ipcpoke
