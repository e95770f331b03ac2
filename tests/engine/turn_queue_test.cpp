#include "engine/container_service/turn_queue.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "coroutine_runner.h"

namespace mirn::testing {
namespace {

// The queue is used on the runner's thread only, as on the strand.
TEST(TurnQueueTest, TurnsGoInArrivalOrderAndAWaiterThatLeavesIsPassedOver) {
  CoroutineRunner runner;
  TurnQueue queue;
  std::vector<std::string> holders;
  std::optional<TurnQueue::Turn> first;
  auto takeFirst = [&]() -> asio::awaitable<void> { first.emplace(co_await queue.take()); };
  runner.run(takeFirst());

  auto takeAndNote = [&](std::string name) -> asio::awaitable<void> {
    const TurnQueue::Turn turn = co_await queue.take();
    holders.push_back(std::move(name));
  };
  asio::cancellation_signal leaving;
  auto a = asio::co_spawn(runner.context(), takeAndNote("a"), asio::use_future);
  auto b = asio::co_spawn(runner.context(), takeAndNote("b"),
                          asio::bind_cancellation_slot(leaving.slot(), asio::use_future));
  auto c = asio::co_spawn(runner.context(), takeAndNote("c"), asio::use_future);
  auto waiting = [&]() -> asio::awaitable<std::size_t> { co_return queue.waiting(); };
  while (runner.run(waiting()) != 3) std::this_thread::yield();

  auto leave = [&]() -> asio::awaitable<void> {
    leaving.emit(asio::cancellation_type::terminal);
    co_return;
  };
  runner.run(leave());
  EXPECT_THROW(b.get(), std::system_error);
  EXPECT_EQ(runner.run(waiting()), 2u);

  auto release = [&]() -> asio::awaitable<void> {
    first.reset();
    co_return;
  };
  runner.run(release());
  a.get();
  c.get();
  EXPECT_EQ(holders, (std::vector<std::string>{"a", "c"}));
  // Free again: the next turn comes at once.
  runner.run(takeAndNote("d"));
  EXPECT_EQ(holders.back(), "d");
}

// A waiter that leaves before the turn is handed to it leaves the queue; one
// that leaves after the hand-over, before it has resumed, passes the turn
// on. Either way the queue ends idle.
TEST(TurnQueueTest, AWaiterThatLeavesBeforeOrAfterTheHandOverLeavesTheQueueIdle) {
  for (const bool handedOver : {false, true}) {
    SCOPED_TRACE(handedOver ? "after the hand-over" : "before the hand-over");
    CoroutineRunner runner;
    TurnQueue queue;
    std::optional<TurnQueue::Turn> held;
    auto takeHeld = [&]() -> asio::awaitable<void> { held.emplace(co_await queue.take()); };
    runner.run(takeHeld());
    auto take = [&]() -> asio::awaitable<void> { const TurnQueue::Turn turn = co_await queue.take(); };
    asio::cancellation_signal leaving;
    auto waiter =
        asio::co_spawn(runner.context(), take(), asio::bind_cancellation_slot(leaving.slot(), asio::use_future));
    auto waiting = [&]() -> asio::awaitable<std::size_t> { co_return queue.waiting(); };
    while (runner.run(waiting()) != 1) std::this_thread::yield();

    // In one go on the queue's thread: the waiter is told to leave and,
    // after the hand-over, gets the turn before it resumes.
    auto leave = [&]() -> asio::awaitable<void> {
      leaving.emit(asio::cancellation_type::terminal);
      if (handedOver) held.reset();
      co_return;
    };
    runner.run(leave());
    EXPECT_THROW(waiter.get(), std::system_error);
    auto release = [&]() -> asio::awaitable<void> {
      held.reset();
      co_return;
    };
    runner.run(release());
    auto idle = [&]() -> asio::awaitable<bool> { co_return queue.idle(); };
    EXPECT_TRUE(runner.run(idle()));
  }
}

TEST(TurnQueueTest, KeysTakeTurnsApart) {
  CoroutineRunner runner;
  KeyedTurnQueues queues;
  std::optional<KeyedTurnQueues::Turn> heldA;
  auto take = [&](std::string key) -> asio::awaitable<void> { heldA.emplace(co_await queues.take(std::move(key))); };
  runner.run(take("a"));
  // Another key's turn comes at once while "a" is held.
  auto other = [&]() -> asio::awaitable<void> { const KeyedTurnQueues::Turn turn = co_await queues.take("b"); };
  runner.run(other());
  auto release = [&]() -> asio::awaitable<void> {
    heldA.reset();
    co_return;
  };
  runner.run(release());
  // Released and forgotten: "a" is free again.
  runner.run(take("a"));
  runner.run(release());
}

}  // namespace
}  // namespace mirn::testing
