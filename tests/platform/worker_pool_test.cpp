#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace mirn {
namespace {

TEST(WorkerPool, BlockingWorkDoesNotBlockTheStrand) {
  asio::io_context context;
  // The work runs on a pool of the test's own, which the test joins.
  asio::thread_pool pool(1);
  auto strand = asio::make_strand(context);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread::id workerThread;
  int result = 0;
  bool otherWorkRan = false;

  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        result = co_await runBlocking(pool, [&] {
          workerThread = std::this_thread::get_id();
          released.wait();  // blocks until the strand has served other work
          return 42;
        });
        EXPECT_TRUE(strand.running_in_this_thread());
      },
      asio::detached);
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        otherWorkRan = true;
        release.set_value();
        co_return;
      },
      asio::detached);
  context.run();
  pool.join();

  EXPECT_TRUE(otherWorkRan);
  EXPECT_EQ(result, 42);
  EXPECT_NE(workerThread, std::this_thread::get_id());
}

TEST(WorkerPool, ExceptionsReachTheAwaiter) {
  asio::io_context context;
  std::string caught;
  bool voidDone = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await runBlocking([&] { voidDone = true; });
        try {
          co_await runBlocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& error) {
          caught = error.what();
        }
      },
      asio::detached);
  context.run();
  EXPECT_TRUE(voidDone);
  EXPECT_EQ(caught, "disk gone");
}

// Once the awaiter resumes, it (or a test's end waiting for it) may destroy
// what the work's captures use, so they have gone by then, however the work
// ended; and the awaiter's event loop runs until the task has let go of its
// strand. The test runs the launched task and the event loop itself, keeping
// the task until after the resumption, as a pool keeps its task until its
// call has returned.
TEST(WorkerPool, WhatTheWorkHoldsIsGoneWhenTheAwaiterResumes) {
  for (const bool throws : {false, true}) {
    asio::io_context context;
    std::function<void()> launched;
    auto launchByHand = [&launched](auto task) {
      launched = [shared = std::make_shared<decltype(task)>(std::move(task))] { (*shared)(); };
    };
    std::weak_ptr<int> heldByTheWork;
    auto makeWork = [&heldByTheWork, throws] {
      // A const capture, which a move of the work copies.
      const std::shared_ptr<int> held = std::make_shared<int>(7);
      heldByTheWork = held;
      return [held, throws]() -> int {
        if (throws) throw std::runtime_error("failed");
        return *held;
      };
    };
    std::optional<bool> heldOnResume;
    asio::co_spawn(
        asio::make_strand(context),
        [&]() -> asio::awaitable<void> {
          try {
            co_await runLaunched(launchByHand, makeWork());
          } catch (const std::runtime_error&) {
          }
          heldOnResume = !heldByTheWork.expired();
        },
        asio::detached);
    context.poll();
    ASSERT_TRUE(launched);
    launched();
    context.poll();
    ASSERT_TRUE(heldOnResume.has_value()) << "throws: " << throws;
    EXPECT_FALSE(*heldOnResume) << "throws: " << throws;
    EXPECT_FALSE(context.stopped()) << "throws: " << throws;
    launched = nullptr;
    EXPECT_TRUE(context.stopped()) << "throws: " << throws;
  }
}

}  // namespace
}  // namespace mirn
