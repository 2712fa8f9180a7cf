#include "manager/heap_release.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "harness/sanitized_build.h"

namespace ipcpoke {
namespace {

// Trimming is asked for only once enough was freed since the last look, and only while the
// allocator holds that much free; a small or a busy heap is left alone.
TEST(HeapReleaseTest, TrimsOnlyAfterMuchWasFreedAndMuchIsFree) {
  constexpr size_t AFTER = 256 * 1024;
  HeapRelease release(AFTER);
  EXPECT_FALSE(release.releaseIfDue());
  release.noteFreed(AFTER - 1);
  EXPECT_FALSE(release.due());
  // Many small blocks, freed every other one, leave a heap with a great deal free inside it.
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 4096; ++i) blocks.emplace_back(new char[1024]);
  for (size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  release.noteFreed(1);
  EXPECT_TRUE(release.due());
  // AddressSanitizer's allocator is not the one that is looked at: nothing shows free there.
  EXPECT_EQ(release.releaseIfDue(), !harness::SANITIZED_BUILD);
  EXPECT_FALSE(release.due());
  EXPECT_FALSE(release.releaseIfDue());
}

}  // namespace
}  // namespace ipcpoke
