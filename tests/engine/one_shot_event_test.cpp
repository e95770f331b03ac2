/*
 * Checks that a wait on the event ends whether the event was set beforehand or is set while the
 * wait is pending.
 */
#include "engine/container_service/one_shot_event.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "coroutine_runner.h"

namespace mirn::testing {
namespace {

TEST(OneShotEventTest, AWaitEndsWhenTheEventIsSetBeforeOrAfterIt) {
  CoroutineRunner runner;
  OneShotEvent early;
  early.set();
  runner.run(early.wait());

  OneShotEvent late;
  auto waiting = asio::co_spawn(runner.context(), late.wait(), asio::use_future);
  // A zero timeout only polls: the wait has not ended.
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  late.set();
  waiting.get();
}

}  // namespace
}  // namespace mirn::testing
