/*
 * Checks a budget that hands out claims on a fixed number of file descriptors and refuses what
 * would exceed it. A claim holds its share until it is destroyed or overwritten, so the tests
 * steer the budget through the lifetimes of claims. They also cover how refusals are logged and
 * how a capacity follows from the process's limit.
 */
#include "platform/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>
#include <vector>

namespace mirn {
namespace {

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(DescriptorBudgetTest, RefusesBeyondItsCapacityAndTakesBackWhatClaimsGiveBack) {
  DescriptorBudget budget(5, "test clients", Logger("test", "budget"));
  std::vector<DescriptorBudget::Claim> claims;
  claims.push_back(budget.claim(2));
  claims.push_back(budget.claim(2));
  EXPECT_TRUE(claims[0] && claims[1]);
  // Four of five are in use: two more would make six and are refused, while one more just fits.
  EXPECT_FALSE(budget.claim(2));
  EXPECT_TRUE(budget.claim(1));  // given back at once
  EXPECT_EQ(budget.inUse(), 4u);

  DescriptorBudget::Claim moved = std::move(claims[0]);
  EXPECT_EQ(budget.inUse(), 4u);
  // Destroys the second claim and the moved-from first one. Only the second gives its two back, so
  // four becomes two and not zero.
  claims.clear();
  EXPECT_EQ(budget.inUse(), 2u);
  moved = DescriptorBudget::Claim();
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST(DescriptorBudgetTest, LogsTheFirstRefusalOfABurstAndTheCountWhenItEnds) {
  DescriptorBudget budget(1, "test clients", Logger("test", "budget"));
  std::optional<DescriptorBudget::Claim> held = budget.claim(1);
  ::testing::internal::CaptureStderr();
  // Fifty refusals in a row give one line at the first, and their number is logged once a claim
  // succeeds again. The second success after the reset must not log it again.
  for (int index = 0; index < 50; ++index) EXPECT_FALSE(budget.claim(1));
  held.reset();
  EXPECT_TRUE(budget.claim(1));
  EXPECT_TRUE(budget.claim(1));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "Refusing test clients: 1 of 1 descriptors in use"), 1u) << log;
  EXPECT_EQ(countOf(log, "Accepting test clients again after refusing 50"), 1u) << log;
}

TEST(DescriptorBudgetTest, AShareFollowsTheOpenDescriptorLimitWithAFloor) {
  // The limit belongs to the whole process, so it is saved here and put back at the end for the
  // tests that follow.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // Only the soft limit is lowered; with the hard limit unchanged, it may be raised again without
  // privilege.
  lowered.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(openDescriptorLimit(), 1000u);
  // Half of 1000 is 500, above the floor of 64; a hundredth is 10, so the floor applies.
  EXPECT_EQ(DescriptorBudget::shareOfLimit(0.5, 64, "x", Logger("test", "budget"))->capacity(), 500u);
  EXPECT_EQ(DescriptorBudget::shareOfLimit(0.01, 64, "x", Logger("test", "budget"))->capacity(), 64u);
  EXPECT_EQ(raiseOpenDescriptorLimit(), saved.rlim_max == RLIM_INFINITY ? SIZE_MAX : saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace mirn
