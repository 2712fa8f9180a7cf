// Reaching a service by name and asking it for its definition, for `introspect` and `call`, with
// every way that can fail reported in one line and mapped to an exit status.
#ifndef IPCPOKE_CTL_DEFINITION_LOOKUP_H_
#define IPCPOKE_CTL_DEFINITION_LOOKUP_H_

#include <string>

#include "ctl.h"
#include "ipcpoke/ibinder.h"
#include "ipcpoke/interface_definition.h"
#include "ipcpoke/ref_base.h"
#include "ipcpoke/string16.h"

namespace ipcpoke::ctl {

struct DescribedService {
  sp<IBinder> binder;
  // Filled when the service publishes a definition.
  InterfaceDefinition definition;
  // Filled when it does not: what the interface-name query answered, and whether it did.
  bool hasInterfaceName = false;
  String16 interfaceName;
  // What the service answered the definition query with (UNKNOWN_TRANSACTION, or another status
  // a service that predates the query may answer an empty request with).
  status_t definitionStatus = OK;
};

// Looks `name` up with the manager at options.socketPath and asks the service for its
// definition, in one round trip each. Answers EXIT_OK with `service` filled;
// EXIT_NO_DEFINITION, with the binder and the interface name filled and nothing reported, for a
// service that publishes none; otherwise, after reporting why, EXIT_NO_MANAGER (the manager
// cannot be reached or was lost) or EXIT_ERROR (no such name, the service failed or published a
// definition that does not parse).
int lookUpDescribed(const Options& options, const std::string& name, DescribedService* service);

// " (it answers the definition query with STATUS)" for a service that did not simply answer
// UNKNOWN_TRANSACTION, else nothing: for the message of a service without a definition.
std::string definitionStatusNote(const DescribedService& service);

// The interface as the interface-name query gave it, safe for a terminal, or "" when unknown.
std::string interfaceNameText(const DescribedService& service);

// A usage error that needs the service's definition to be seen: "ipcpokectl: MESSAGE", then
// "Try 'ipcpokectl introspect NAME'.", and EXIT_USAGE.
int definitionUsageError(const std::string& message, const std::string& name);

}  // namespace ipcpoke::ctl

#endif  // IPCPOKE_CTL_DEFINITION_LOOKUP_H_
