/*
 * Parks more long calls than the worker pool has threads and shows that a save still gets through,
 * then that an exception thrown by the work reaches whoever awaits it. The gate holds the calls:
 * each one stops in pass() until the test opens it.
 */
#include "platform/long_call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "coroutine_runner.h"
#include "engine/instance_store.h"
#include "logic/test_folder.h"
#include "runtime/testing/gate.h"

namespace mirn::testing {
namespace {

asio::awaitable<int> parkedCall(runtime::testing::Gate& gate, int value) {
  auto work = [&gate, value] {
    gate.pass();
    return value;
  };
  co_return co_await runLongCall(std::move(work));
}

TEST(LongCallTest, ParkedCallsLeaveTheWorkerPoolFree) {
  CoroutineRunner runner;
  TestFolder folder;
  InstanceStore store(OwnFolder::resolve(folder.path()));
  runtime::testing::Gate gate;
  gate.close();
  // More parked calls than the worker pool has threads.
  const int calls = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 2;
  std::vector<std::future<int>> results;
  for (int i = 0; i < calls; ++i) {
    results.push_back(asio::co_spawn(runner.context(), parkedCall(gate, i), asio::use_future));
  }
  // The save may start only once all the calls are parked; before that some threads could still be
  // free, and the test would prove nothing.
  gate.waitUntilParked(static_cast<std::size_t>(calls));

  const SerializableOverride document{MirnCompose({}, std::nullopt), {}};
  runner.run(store.save(document, (folder.path() / "apps" / "one").string()));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "apps" / "one" / InstanceStore::kInstanceFileName));

  gate.open();
  for (int i = 0; i < calls; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
}

TEST(LongCallTest, AnExceptionReachesTheCaller) {
  CoroutineRunner runner;
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto failing = []() -> int { throw std::invalid_argument("stop failed"); };
  EXPECT_THROW(
      {
        try {
          runner.run(runLongCall(failing));
        } catch (const std::invalid_argument& error) {
          EXPECT_STREQ(error.what(), "stop failed");
          // Rethrowing lets one run check both the message, here, and the type, in EXPECT_THROW.
          throw;
        }
      },
      std::invalid_argument);
}

}  // namespace
}  // namespace mirn::testing
