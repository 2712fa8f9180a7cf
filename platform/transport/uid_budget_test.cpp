#include "transport/uid_budget.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace ipcpoke {
namespace {

constexpr uid_t OWN = 5000;
constexpr uid_t OTHER_A = 61001;
constexpr uid_t OTHER_B = 61002;

// At every budget the uids without reserved room together hold at most half of it, one of them
// at most three quarters of that; root and the daemon's own uid are never held back.
TEST(UidBudgetTest, ChargedUidsHoldAtMostHalfTheBudgetAndReservedOnesAreNeverHeldBack) {
  struct Case {
    size_t budget;
    size_t perUid;
  };
  for (Case c : {Case{64, 24}, Case{256, 96}, Case{1024, 384}, Case{6144, 384}, Case{16384, 1024}}) {
    UidBudget budget(OWN, {c.budget, MIN_DESCRIPTORS_PER_UID, 1000, 1500});
    EXPECT_EQ(budget.descriptors().perUid(), c.perUid) << c.budget;
    EXPECT_EQ(budget.descriptors().shared(), c.budget / 2) << c.budget;
    size_t taken = 0;
    for (uid_t uid = OTHER_A; uid < OTHER_A + 64; ++uid) {
      while (budget.mayTakeDescriptors(uid, 1)) {
        budget.takeDescriptors(uid, 1);
        ++taken;
      }
    }
    EXPECT_EQ(taken, c.budget / 2) << c.budget;
    for (uid_t reserved : {uid_t(0), OWN}) {
      EXPECT_TRUE(budget.mayTakeDescriptors(reserved, c.budget)) << c.budget;
      budget.takeDescriptors(reserved, c.budget);
      EXPECT_EQ(budget.descriptors().heldBy(reserved), 0u);
    }
    budget.giveDescriptors(OTHER_A, c.perUid);
    EXPECT_TRUE(budget.mayTakeDescriptors(OTHER_A + 64, 1)) << c.budget;
  }
}

TEST(UidBudgetTest, BytesAreBoundPerUidAndForAll) {
  UidBudget budget(OWN, {1024, MIN_DESCRIPTORS_PER_UID, 1000, 1500});
  EXPECT_TRUE(budget.mayTakeBytes(OTHER_A, 1000));
  EXPECT_FALSE(budget.mayTakeBytes(OTHER_A, 1001));
  budget.takeBytes(OTHER_A, 1000);
  EXPECT_TRUE(budget.mayTakeBytes(OTHER_B, 500));
  EXPECT_FALSE(budget.mayTakeBytes(OTHER_B, 501));
  // More given back than was taken is no more than was taken.
  budget.giveBytes(OTHER_A, 5000);
  EXPECT_EQ(budget.bytes().heldInAll(), 0u);
  EXPECT_TRUE(budget.mayTakeBytes(0, 1u << 30));
}

}  // namespace
}  // namespace ipcpoke
