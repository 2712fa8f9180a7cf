/*
 * Runs one transaction on a named service: looks the name up through the manager, asks for the
 * interface name, builds a request from the command line and prints the reply. invocation.cursor
 * moves past each word as it is used, so the steps must keep the order of the words.
 */
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "interface_query.h"
#include "ipcpoke/parcel.h"
#include "ipcpoke/string8.h"
#include "ipcpoke/text_output.h"
#include "request_builder.h"
#include "request_failure.h"

namespace ipcpoke {

void runCall(Invocation& invocation) {
  ++invocation.cursor;
  // Words left after the command itself: "call echo" leaves 1, so the code is missing.
  const int remaining = invocation.argc - invocation.cursor;
  if (remaining < 2) {
    aerr << (remaining < 1 ? "ipcpoke: No service specified for call"
                           : "ipcpoke: No code specified for call")
         << endl;
    invocation.result = EXIT_BAD_COMMAND;
    invocation.wantsUsage = true;
    return;
  }

  const char* serviceName = invocation.argv[invocation.cursor++];
  RequestStatus lookup;
  sp<IBinder> service = invocation.manager->findService(String16(serviceName), &lookup);
  if (lookup.managerFailed) {
    reportLostManager(invocation, lookup.status);
    return;
  }
  // NAME_NOT_FOUND falls through to the "does not exist" message below; other failures are
  // reported with their own status.
  if (service == nullptr && lookup.status != NAME_NOT_FOUND) {
    reportFailedLookup(invocation, serviceName, strlen(serviceName), lookup.status);
    return;
  }
  const String16 interfaceName = queryInterfaceName(service);
  // atoi turns text that does not begin with a number into code 0.
  const uint32_t code = static_cast<uint32_t>(atoi(invocation.argv[invocation.cursor++]));
  if (service == nullptr || interfaceName.isEmpty()) {
    aerr << "ipcpoke: Service " << serviceName << " does not exist" << endl;
    invocation.result = EXIT_BAD_COMMAND;
    return;
  }

  Parcel request;
  Parcel reply;
  // The token goes in ahead of the arguments, so a call without arguments still carries it.
  request.writeInterfaceToken(interfaceName);
  writeArguments(invocation, &request, aerr);
  const status_t status = service->sendTransaction(code, request, &reply, 0);

  aout << "Result: ";
  reply.print(aout, 0);
  aout << endl;
  // A call that did not reach its service, or that the service refused, must not pass for success.
  if (status != OK) {
    aerr << "ipcpoke: Transaction failed: " << statusToString(status) << endl;
    invocation.result = EXIT_BAD_COMMAND;
  }
}

}  // namespace ipcpoke
