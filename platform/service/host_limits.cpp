#include "service/host_limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "base/descriptor_limit.h"
#include "ipcpoke/decimal.h"
#include "ipcpoke/service_manager.h"

namespace ipcpoke {
namespace host {

HostLimits defaultHostLimits() {
  HostLimits limits;
  rlim_t descriptors = raiseDescriptorLimit();
  limits.descriptorBudget =
      descriptors == RLIM_INFINITY ? size_t(1) << 20 : static_cast<size_t>(descriptors);
  // A value past the largest waits the longest.
  if (uint64_t value = 0; parseDecimal(getenv(PEER_TIMEOUT_ENV), &value) && value > 0) {
    limits.peerTimeoutMs = int64_t(std::min<uint64_t>(value, INT64_MAX));
  }
  return limits;
}

}  // namespace host
}  // namespace ipcpoke
