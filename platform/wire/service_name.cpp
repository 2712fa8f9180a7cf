#include "wire/service_name.h"

#include "ipcpoke/service_manager.h"

namespace ipcpoke {

status_t checkServiceName(std::u16string_view name) {
  if (name.empty() || name.size() > MAX_NAME_UNITS) return BAD_VALUE;
  for (char16_t unit : name) {
    // Control characters (C0, DEL, C1) would let a name rewrite the lines of a listing or a log,
    // or drive the terminal that shows them.
    if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return BAD_VALUE;
  }
  return OK;
}

}  // namespace ipcpoke
