/*
 * Keeps a count per uid and their sum in step, so both bounds are checked without walking the map.
 */
#include "transport/uid_charges.h"

namespace ipcpoke {

bool UidCharges::fits(uid_t uid, size_t count) const {
  return heldBy(uid) + count <= perUid_ && held_ + count <= shared_;
}

void UidCharges::add(uid_t uid, size_t count) {
  if (count == 0) return;
  byUid_[uid] += count;
  held_ += count;
}

void UidCharges::remove(uid_t uid, size_t count) {
  auto found = byUid_.find(uid);
  if (found == byUid_.end() || count == 0) return;
  // Removing 5 from a uid that holds 3 takes 3 off both counts, so neither wraps below zero.
  size_t taken = count < found->second ? count : found->second;
  found->second -= taken;
  held_ -= taken;
  if (found->second == 0) byUid_.erase(found);
}

size_t UidCharges::heldBy(uid_t uid) const {
  auto found = byUid_.find(uid);
  return found == byUid_.end() ? 0 : found->second;
}

}  // namespace ipcpoke
