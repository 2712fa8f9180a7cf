// UidBudget: what a daemon lets the peers of each uid make it hold, with room kept for the uids
// that must always be served.
//
// Root and the daemon's own uid, the only ones that may register names, are reserved: nothing of
// theirs is charged, and every bound below is for the others. Those are held to two UidCharges:
// descriptors (their connections and the descriptors queued or in flight for them), split from
// the descriptor budget by one rule for every daemon (transport/uid_charges.h), and buffered bytes
// (requests half read, replies queued), whose bounds each daemon chooses.
//
// Thread-safety: none; one event loop owns it.
#ifndef IPCPOKE_TRANSPORT_UID_BUDGET_H_
#define IPCPOKE_TRANSPORT_UID_BUDGET_H_

#include <sys/types.h>

#include <cstddef>

#include "transport/uid_charges.h"

namespace ipcpoke {

struct UidBudgetLimits {
  // Descriptors the daemon may spend on its peers; 0 takes the soft descriptor limit.
  size_t descriptorBudget = 0;
  // The least one charged uid may hold, within three quarters of the shared half.
  size_t minDescriptorsPerUid = MIN_DESCRIPTORS_PER_UID;
  size_t bytesPerUid = 0;
  size_t sharedBytes = 0;
};

class UidBudget {
 public:
  UidBudget() = default;
  // `ownUid` is the daemon's, reserved with root. The descriptor budget, when `limits` gives
  // none, is the soft limit of this process when the budget is made.
  UidBudget(uid_t ownUid, const UidBudgetLimits& limits);

  bool isReserved(uid_t uid) const { return uid == 0 || uid == ownUid_; }
  uid_t ownUid() const { return ownUid_; }
  // The descriptor budget the bounds were split from.
  size_t descriptorBudget() const { return descriptorBudget_; }

  // Each "may" answers true for a reserved uid; each take and give does nothing for one.
  bool mayTakeDescriptors(uid_t uid, size_t count) const {
    return isReserved(uid) || descriptors_.fits(uid, count);
  }
  void takeDescriptors(uid_t uid, size_t count) {
    if (!isReserved(uid)) descriptors_.add(uid, count);
  }
  void giveDescriptors(uid_t uid, size_t count) {
    if (!isReserved(uid)) descriptors_.remove(uid, count);
  }
  bool mayTakeBytes(uid_t uid, size_t count) const {
    return isReserved(uid) || bytes_.fits(uid, count);
  }
  void takeBytes(uid_t uid, size_t count) {
    if (!isReserved(uid)) bytes_.add(uid, count);
  }
  void giveBytes(uid_t uid, size_t count) {
    if (!isReserved(uid)) bytes_.remove(uid, count);
  }

  const UidCharges& descriptors() const { return descriptors_; }
  const UidCharges& bytes() const { return bytes_; }

 private:
  uid_t ownUid_ = 0;
  size_t descriptorBudget_ = 0;
  UidCharges descriptors_;
  UidCharges bytes_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_UID_BUDGET_H_
