// UidCharges: what the uids without reserved room hold of a budget, one uid and all of them
// together.
//
// The manager and the service host charge what a peer makes them hold (connections,
// descriptors, buffered bytes) to the peer's uid. Root and the process's own uid, the only ones
// that may register names, are never charged: the room the others cannot take is theirs. Every
// other uid may hold at most `perUid`, and all of them together at most `shared`, so one uid, or
// a few, cannot take what a third one needs either.
//
// Thread-safety: none; owned by one event loop.
#ifndef IPCPOKE_TRANSPORT_UID_CHARGES_H_
#define IPCPOKE_TRANSPORT_UID_CHARGES_H_

#include <sys/types.h>

#include <cstddef>
#include <unordered_map>

namespace ipcpoke {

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
