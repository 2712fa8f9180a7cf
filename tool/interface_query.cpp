/*
 * Makes one request-reply exchange with parcels local to the call; runList can pass even a failed
 * lookup's null handle.
 */
#include "interface_query.h"

#include "ipcpoke/parcel.h"

namespace ipcpoke {

String16 queryInterfaceName(sp<IBinder> service) {
  if (service == nullptr) return String16();
  Parcel request;
  Parcel reply;
  if (service->sendTransaction(INTERFACE_NAME_QUERY, request, &reply, 0) != OK) return String16();
  return reply.readString16();
}

}  // namespace ipcpoke
