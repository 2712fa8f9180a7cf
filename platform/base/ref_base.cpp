// The strong count behind sp<T>.
#include "ipcpoke/ref_base.h"

namespace ipcpoke {

void RefBase::incStrong() const {
  // Taking a reference needs no ordering: the caller already holds one or owns the fresh object.
  strong_.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong() const {
  // acq_rel: every write made through other handles happens before the delete below.
  if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

int32_t RefBase::strongCount() const { return strong_.load(std::memory_order_relaxed); }

}  // namespace ipcpoke
