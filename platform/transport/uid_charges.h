// UidCharges: what the uids without reserved room hold of a budget, one uid and all of them
// together.
//
// The manager and the service host charge what a peer makes them hold (connections,
// descriptors, buffered bytes) to the peer's uid. Root and the process's own uid, the only ones
// that may register names, are never charged: the room the others cannot take is theirs. Every
// other uid may hold at most `perUid`, and all of them together at most `shared`, so one uid, or
// a few, cannot take what a third one needs either.
//
// Both processes split their descriptor budget the same way (descriptorsPerUid and
// sharedDescriptors below): the charged uids together take at most half of it at every budget,
// so the other half stays for the reserved uids and the process's own descriptors.
//
// Thread-safety: UidCharges none, owned by one event loop; the constants and functions any.
#ifndef IPCPOKE_TRANSPORT_UID_CHARGES_H_
#define IPCPOKE_TRANSPORT_UID_CHARGES_H_

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace ipcpoke {

// All uids without reserved room together hold at most half the descriptor budget.
constexpr size_t SHARED_DESCRIPTORS_SHARE = 2;
// One such uid holds this share of the budget, 1/16...
constexpr size_t DESCRIPTORS_PER_UID_SHARE = 16;
// ...or, when that is more, this much, so that 256 busy clients of one user fit; but never more
// than three quarters of the shared half, so that other users keep a part of it.
constexpr size_t MIN_DESCRIPTORS_PER_UID = 384;

// The shared and the per-uid bounds for uids without reserved room, for a descriptor budget. The
// shared bound is half the budget at every budget, so the reserved half holds whatever the other
// uids do; one uid gets at most three quarters of it.
constexpr size_t sharedDescriptors(size_t budget) { return budget / SHARED_DESCRIPTORS_SHARE; }

constexpr size_t descriptorsPerUid(size_t budget, size_t floor = MIN_DESCRIPTORS_PER_UID) {
  size_t shared = sharedDescriptors(budget);
  size_t most = shared - shared / 4;
  size_t least = floor < most ? floor : most;
  size_t share = budget / DESCRIPTORS_PER_UID_SHARE;
  return share > least ? share : least;
}

class UidCharges {
 public:
  UidCharges() = default;
  UidCharges(size_t perUid, size_t shared) : perUid_(perUid), shared_(shared) {}

  // Whether `uid` may take `count` more without passing either bound.
  bool fits(uid_t uid, size_t count) const;
  void add(uid_t uid, size_t count);
  // Gives back what add() took; never more than `uid` holds.
  void remove(uid_t uid, size_t count);

  size_t heldBy(uid_t uid) const;
  size_t heldInAll() const { return held_; }
  size_t perUid() const { return perUid_; }
  size_t shared() const { return shared_; }

 private:
  size_t perUid_ = 0;
  size_t shared_ = 0;
  size_t held_ = 0;
  std::unordered_map<uid_t, size_t> byUid_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_TRANSPORT_UID_CHARGES_H_
