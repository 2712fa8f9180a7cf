// SocketPairPool: connected Unix stream socket pairs made ahead on a helper thread.
//
// Making a pair is about a quarter of the kernel work the manager's single loop does for a
// lookup of a registered name, and that loop bounds the rate at which lookups are answered. The
// pool keeps up to `capacity` pairs ready. take() hands one out for a few instructions; once half
// are gone it asks a helper thread to make them again in one burst, so a busy loop wakes the
// helper once per burst and makes no pair itself. When none is ready (the helper behind, or out of
// descriptors), take() makes the pair on the caller's thread, exactly as without a pool.
//
// topUp() is for a loop that has nothing else to do (its answers sent, nothing waiting, about to
// sleep): it waits for a burst under way and makes what is still missing itself, so a quiet
// manager always holds the same descriptors, a full pool, whatever came before (what its peers
// and its tests count). A fill that fails for want of descriptors is not tried again by topUp()
// until the next take().
//
// Every pair is close-on-exec and above the standard streams. A pool of capacity 0 holds nothing
// and starts no thread. The helper runs with every signal blocked, so signals reach the thread
// that waits for them.
//
// Ownership: the pool owns the pairs it holds and its thread; take() hands a pair's ownership to
// the caller. The destructor stops the thread and closes what is left.
// Thread-safety: take(), wantsTopUp() and topUp() from one thread at a time; the helper is
// internal.
#ifndef IPCPOKE_MANAGER_SOCKET_PAIR_POOL_H_
#define IPCPOKE_MANAGER_SOCKET_PAIR_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "wire/unique_fd.h"

namespace ipcpoke {

class SocketPairPool {
 public:
  explicit SocketPairPool(size_t capacity);
  ~SocketPairPool();
  SocketPairPool(const SocketPairPool&) = delete;
  SocketPairPool& operator=(const SocketPairPool&) = delete;

  // A fresh connected pair in `first` and `second`: 0, or the errno of the socketpair() that
  // failed on this thread (the pair is then left invalid).
  int take(UniqueFd* first, UniqueFd* second);
  // Whether topUp() has anything to do.
  bool wantsTopUp();
  void topUp();

 private:
  void fill();
  // Makes pairs until the pool is full, it is stopping, or a pair cannot be made (then starved_).
  // `lock` holds mutex_ on entry and on return.
  void makeUntilFull(std::unique_lock<std::mutex>& lock);

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wanted_;  // a burst is asked for, or the pool stops
  std::condition_variable done_;    // a burst ended
  std::vector<std::pair<int, int>> ready_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  bool asked_ = false;                      // guarded by mutex_: a burst is due or under way
  bool starved_ = false;                    // guarded by mutex_: the last fill ran out
  std::thread helper_;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_SOCKET_PAIR_POOL_H_
