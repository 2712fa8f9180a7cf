// `ipcpokectl introspect NAME [--json]`: a service's interface as its published definition gives
// it, or, for a service that publishes none, the interface name alone.
#include "ctl.h"
#include "ctl_text.h"
#include "definition_lookup.h"
#include "definition_text.h"

namespace ipcpoke::ctl {

int runIntrospect(const Options& options) {
  // Needs at least one operand: front() on an empty list is undefined.
  const std::string& name = options.operands.front();
  DescribedService service;
  int status = lookUpDescribed(options, name, &service);
  // Any other status was already reported by the lookup, so it is passed on without a second
  // message.
  if (status != EXIT_OK && status != EXIT_NO_DEFINITION) return status;

  std::string text;
  if (status == EXIT_OK) {
    text = options.json ? definitionJson(service.definition) : definitionText(service.definition);
  } else if (options.json) {
    // The nulls tell a missing definition from a published one that is empty, which would give ""
    // and [].
    text = "{\"interface\":" +
           (service.hasInterfaceName ? jsonString(service.interfaceName) : std::string("null")) +
           ",\"doc\":null,\"structs\":null,\"methods\":null}\n";
  } else if (service.hasInterfaceName) {
    text = "interface " + interfaceNameText(service) + ";\n";
  }
  // Written and flushed before the note below is reported; a failed write replaces the lookup's
  // status with EXIT_ERROR.
  if (!writeOut(text) || !flushOut()) return EXIT_ERROR;
  if (status == EXIT_NO_DEFINITION) {
    std::string shown = displayText(String16(name.data(), name.size()));
    reportError("'" + shown + "' publishes no definition" + definitionStatusNote(service) +
                (service.hasInterfaceName ? ", only its interface name"
                                          : ", nor answers the interface-name query"));
  }
  // Still EXIT_NO_DEFINITION when the interface name was printed, so a script can tell the two
  // outcomes apart.
  return status;
}

}  // namespace ipcpoke::ctl
