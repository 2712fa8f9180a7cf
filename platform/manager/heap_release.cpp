#include "manager/heap_release.h"

#include <malloc.h>

namespace ipcpoke {

bool HeapRelease::releaseIfDue() {
  if (!due()) return false;
  freed_ = 0;
  // Free blocks inside the heap: what trimming can give back. Blocks of their own mapping were
  // unmapped when freed and are not counted.
  struct mallinfo2 heap = mallinfo2();
  if (heap.fordblks < afterBytes_) return false;
  malloc_trim(0);
  return true;
}

}  // namespace ipcpoke
