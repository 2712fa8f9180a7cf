// HeapRelease: hands the heap that departed peers left behind back to the kernel.
//
// The allocator keeps what is freed for the next allocation: after a crowd of peers is gone (a
// flood of stalled connections dropped, listings left unread and then closed), the heap they used
// stays resident, scattered between the blocks still in use, and the manager would keep the
// memory of its largest attack for the rest of its run. The loop notes what it frees and, once
// that is a good deal and the allocator really holds that much free, asks it to give its free
// pages back. Asking costs a walk of the free blocks, so it is done at most once per
// RELEASE_AFTER_BYTES freed, and not at all while little is free: a manager serving listings
// frees a page per answer and reuses it for the next.
//
// Thread-safety: none; owned by one event loop.
#ifndef IPCPOKE_MANAGER_HEAP_RELEASE_H_
#define IPCPOKE_MANAGER_HEAP_RELEASE_H_

#include <cstddef>

namespace ipcpoke {

// Freed bytes past which the heap is looked at, and free bytes past which it is trimmed.
constexpr size_t RELEASE_AFTER_BYTES = 1 << 20;

class HeapRelease {
 public:
  explicit HeapRelease(size_t afterBytes = RELEASE_AFTER_BYTES) : afterBytes_(afterBytes) {}

  // Notes `bytes` of heap memory given back to the allocator.
  void noteFreed(size_t bytes) { freed_ += bytes; }
  // Whether enough was freed since the last look that the heap is worth looking at.
  bool due() const { return freed_ >= afterBytes_; }
  // When due(), gives the allocator's free pages back to the kernel if it holds at least
  // `afterBytes` free. Answers whether it did.
  bool releaseIfDue();

 private:
  size_t afterBytes_;
  size_t freed_ = 0;
};

}  // namespace ipcpoke

#endif  // IPCPOKE_MANAGER_HEAP_RELEASE_H_
