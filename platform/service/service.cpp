#include "ipcpoke/service.h"

namespace ipcpoke {

status_t Service::onInterfaceQuery(Parcel* reply) { return reply->writeString16(interfaceName()); }

}  // namespace ipcpoke
