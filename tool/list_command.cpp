#include "commands.h"
#include "display_text.h"
#include "interface_query.h"
#include "ipcpoke/text_output.h"
#include "ipcpoke/vector.h"

namespace ipcpoke {

void runList(Invocation& invocation) {
  Vector<String16> names = invocation.manager->serviceNames();
  aout << "Found " << static_cast<unsigned int>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    const String16 name = names[i];
    sp<IBinder> service = invocation.manager->findService(name);
    aout << static_cast<unsigned int>(i) << "\t" << toDisplayText(name) << ": [";
    aout << toDisplayText(queryInterfaceName(service)) << "]" << endl;
  }
}

}  // namespace ipcpoke
