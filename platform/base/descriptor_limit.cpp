/*
 * Lifts the soft descriptor limit to the hard one, keeping the old value to report if the kernel
 * refuses.
 */
#include "base/descriptor_limit.h"

namespace ipcpoke {

rlim_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

}  // namespace ipcpoke
