#include "platform/worker_pool.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <future>
#include <stdexcept>
#include <thread>

namespace mirn {
namespace {

TEST(WorkerPool, BlockingWorkDoesNotBlockTheStrand) {
  asio::io_context context;
  // The work runs on a pool of the test's own, joined before the context goes:
  // a pool thread still lets go of its copy of the strand after handing the
  // result over.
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

}  // namespace
}  // namespace mirn
