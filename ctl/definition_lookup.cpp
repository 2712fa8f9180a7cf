#include "definition_lookup.h"

#include <cstdio>
#include <cstdlib>

#include "ctl_text.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/service_manager.h"
#include "ipcpoke/string8.h"

namespace ipcpoke::ctl {
namespace {

// Failures of the transaction itself rather than answers of the service: the service may be
// described, so they are errors, not a missing definition.
bool isTransportFailure(status_t status) {
  return status == DEAD_OBJECT || status == TIMED_OUT || status == PROTOCOL_ERROR ||
         status == TOO_LARGE || status == NOT_CONNECTED || status == LIMIT_REACHED ||
         status == NO_MEMORY;
}

std::string shownName(const std::string& name) {
  return "'" + displayText(String16(name.data(), name.size())) + "'";
}

// defaultServiceManager() says only that it got no manager; a session of its own says why.
int reportUnreachable(const Options& options) {
  int timeoutMs = platformTimeoutMs();
  ManagerSession session;
  if (connectOrReport(&session, options.socketPath, timeoutMs)) {
    reportError("cannot reach the manager at " + options.socketPath + ": " +
                reachText(ManagerReach::NO_ANSWER, timeoutMs));
  }
  return EXIT_NO_MANAGER;
}

}  // namespace

int lookUpDescribed(const Options& options, const std::string& name, DescribedService* service) {
  // The client library finds its manager through the environment alone, so that is where
  // --socket goes; an empty path would fall back to the default, so it is refused first. A path
  // the environment already names is left there: setenv would copy the whole environment.
  const char* named = getenv(MANAGER_SOCKET_ENV);
  if (options.socketPath.empty() ||
      ((named == nullptr || options.socketPath != named) &&
       setenv(MANAGER_SOCKET_ENV, options.socketPath.c_str(), 1) != 0)) {
    return reportUnreachable(options);
  }
  sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) return reportUnreachable(options);
  RequestStatus lookup;
  sp<IBinder> binder = manager->findService(String16(name.data(), name.size()), &lookup);
  if (lookup.managerFailed) {
    reportError("lost the manager at " + options.socketPath + ": " +
                std::string(statusName(lookup.status)));
    return EXIT_NO_MANAGER;
  }
  if (binder == nullptr) {
    reportError(lookup.status == NAME_NOT_FOUND
                    ? "no service is registered as " + shownName(name)
                    : "cannot look " + shownName(name) + " up: " + statusName(lookup.status));
    return EXIT_ERROR;
  }
  service->binder = binder;

  DefinitionError error;
  status_t status = fetchInterfaceDefinition(binder, "", &service->definition, nullptr, &error);
  if (status == OK) return EXIT_OK;
  if (status == BAD_VALUE && !error.message.empty()) {
    std::string where = error.toString();
    reportError(shownName(name) + " publishes a definition that does not parse: " +
                displayText(String16(where.data(), where.size())));
    return EXIT_ERROR;
  }
  if (isTransportFailure(status)) {
    reportError("cannot ask " + shownName(name) +
                " for its definition: " + statusToString(status).c_str());
    return EXIT_ERROR;
  }

  // No definition: what the tools can still show is the interface name.
  service->definitionStatus = status;
  Parcel request;
  Parcel reply;
  String16 interfaceName;
  bool isNull = false;
  if (binder->sendTransaction(INTERFACE_NAME_QUERY, request, &reply, 0) == OK &&
      reply.readString16(&interfaceName, &isNull) == OK && !isNull && !interfaceName.isEmpty()) {
    service->hasInterfaceName = true;
    service->interfaceName = interfaceName;
  }
  return EXIT_NO_DEFINITION;
}

std::string definitionStatusNote(const DescribedService& service) {
  if (service.definitionStatus == UNKNOWN_TRANSACTION) return "";
  return std::string(" (it answers the definition query with ") +
         statusToString(service.definitionStatus).c_str() + ")";
}

std::string interfaceNameText(const DescribedService& service) {
  return service.hasInterfaceName ? displayText(service.interfaceName) : "";
}

int definitionUsageError(const std::string& message, const std::string& name) {
  reportError(message);
  std::fprintf(stderr, "Try '%s introspect %s'.\n", PROGRAM,
               displayText(String16(name.data(), name.size())).c_str());
  return EXIT_USAGE;
}

}  // namespace ipcpoke::ctl
