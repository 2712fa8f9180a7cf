#include "transport/uid_budget.h"

#include <sys/resource.h>

namespace ipcpoke {

UidBudget::UidBudget(uid_t ownUid, const UidBudgetLimits& limits) : ownUid_(ownUid) {
  size_t budget = limits.descriptorBudget;
  rlimit descriptors{};
  if (budget == 0 && getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
    budget = descriptors.rlim_cur == RLIM_INFINITY ? size_t(1) << 20 : size_t(descriptors.rlim_cur);
  }
  descriptorBudget_ = budget;
  descriptors_ = UidCharges(descriptorsPerUid(budget, limits.minDescriptorsPerUid),
                            sharedDescriptors(budget));
  bytes_ = UidCharges(limits.bytesPerUid, limits.sharedBytes);
}

}  // namespace ipcpoke
