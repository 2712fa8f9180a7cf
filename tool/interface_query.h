// queryInterfaceName: asks a service for the name of the interface it implements.
#ifndef IPCPOKE_TOOL_INTERFACE_QUERY_H_
#define IPCPOKE_TOOL_INTERFACE_QUERY_H_

#include "ipcpoke/ibinder.h"
#include "ipcpoke/ref_base.h"
#include "ipcpoke/string16.h"

namespace ipcpoke {

// Sends INTERFACE_NAME_QUERY with an empty request and answers the first string of the reply. A
// null handle (nothing is sent), a failed transaction and an empty answer all give an empty name;
// no failure is reported. The caller hands over a handle of its own, dropped on return.
String16 queryInterfaceName(sp<IBinder> service);

}  // namespace ipcpoke

#endif  // IPCPOKE_TOOL_INTERFACE_QUERY_H_
