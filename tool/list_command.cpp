#include "commands.h"
#include "ipcpoke/display_text.h"
#include "interface_query.h"
#include "ipcpoke/string8.h"
#include "ipcpoke/text_output.h"
#include "ipcpoke/vector.h"
#include "request_failure.h"

namespace ipcpoke {

void runList(Invocation& invocation) {
  RequestStatus listing;
  Vector<String16> names = invocation.manager->serviceNames(&listing);
  if (listing.status != OK) {
    reportLostManager(invocation, listing.status);
    return;
  }
  aout << "Found " << static_cast<unsigned int>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    const String16 name = names[i];
    RequestStatus lookup;
    sp<IBinder> service = invocation.manager->findService(name, &lookup);
    // The lines already written stay; the listing ends where the manager was lost.
    if (lookup.managerFailed) {
      reportLostManager(invocation, lookup.status);
      return;
    }
    const String8 shown = toDisplayText(name);
    aout << static_cast<unsigned int>(i) << "\t" << shown << ": [";
    aout << toDisplayText(queryInterfaceName(service)) << "]" << endl;
    // After the line, so that the message never splits it.
    if (service == nullptr && lookup.status != NAME_NOT_FOUND) {
      reportFailedLookup(invocation, shown.c_str(), shown.size(), lookup.status);
    }
  }
}

}  // namespace ipcpoke
