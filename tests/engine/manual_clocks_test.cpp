/*
 * Starts two sleeps of different lengths on the same manual clocks and checks that each advance
 * wakes just the sleep whose deadline it reaches.
 */
#include "manual_clocks.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <thread>

#include "coroutine_runner.h"

namespace mirn::testing {
namespace {

TEST(ManualClocksTest, AnAdvanceWakesTheSleepsItReaches) {
  CoroutineRunner runner;
  ManualClocks clocks;
  const auto start = clocks.continuousNow();
  auto shortSleep = asio::co_spawn(runner.context(), clocks.sleep(std::chrono::seconds(1)), asio::use_future);
  auto longSleep = asio::co_spawn(runner.context(), clocks.sleep(std::chrono::seconds(3)), asio::use_future);
  // The sleeps register on the event loop.
  while (clocks.sleeping() < 2) std::this_thread::yield();

  clocks.advance(std::chrono::seconds(2));
  shortSleep.get();
  EXPECT_EQ(clocks.sleeping(), 1u);
  EXPECT_EQ(clocks.continuousNow() - start, std::chrono::seconds(2));
  // 2 s and 1 s add up to exactly the long sleep's deadline, which counts as reached.
  clocks.advance(std::chrono::seconds(1));
  longSleep.get();
  EXPECT_EQ(clocks.sleeping(), 0u);
}

}  // namespace
}  // namespace mirn::testing
