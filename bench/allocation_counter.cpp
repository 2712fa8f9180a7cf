// Replacements for the global allocation functions that count calls per thread.
//
// Only the plain and nothrow forms are replaced; the array forms call them by the standard's
// default definitions, and aligned allocations are too rare here to matter.
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace ipcpoke::bench {
namespace {

thread_local uint64_t allocationCount = 0;

}  // namespace

uint64_t allocationsOnThisThread() { return allocationCount; }

}  // namespace ipcpoke::bench

void* operator new(std::size_t size) {
  ++ipcpoke::bench::allocationCount;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++ipcpoke::bench::allocationCount;
  return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
