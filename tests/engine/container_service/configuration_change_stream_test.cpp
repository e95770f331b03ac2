/*
 * Checks that a broadcast reaches the subscribers present at that moment, in order, and that
 * cancelling or closing ends a subscription. Events wait in each subscriber's stream, so the test
 * broadcasts first and drains afterwards.
 */
#include "engine/container_service/configuration_change_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coroutine_runner.h"

namespace mirn::testing {
namespace {

using ChangeType = ConfigurationChangeEvent::ChangeType;

// Returns only once the stream has ended, so a caller has to close or cancel it first or the wait
// never finishes.
asio::awaitable<std::vector<ConfigurationChangeEvent>> drain(AsyncStream<ConfigurationChangeEvent>& stream) {
  std::vector<ConfigurationChangeEvent> events;
  while (auto event = co_await stream.next()) events.push_back(std::move(*event));
  co_return events;
}

TEST(ConfigurationChangeStreamTest, EverySubscriberGetsEveryLaterEventInOrder) {
  CoroutineRunner runner;
  ConfigurationChangeStream stream;
  // Nobody is subscribed yet, so this event is lost, not kept for later; the expected list below
  // lacks it.
  stream.broadcast({"a", ChangeType::ports});
  EXPECT_EQ(stream.subscriberCount(), 0u);

  auto first = stream.subscribe();
  auto second = stream.subscribe();
  auto leaving = stream.subscribe();
  stream.broadcast({"a", ChangeType::environmentVariables});
  leaving.cancel();
  // The hook has removed the subscriber by the time cancel returns.
  EXPECT_EQ(stream.subscriberCount(), 2u);
  stream.broadcast({"b", ChangeType::resources});
  stream.close();
  EXPECT_EQ(stream.subscriberCount(), 0u);

  const std::vector<ConfigurationChangeEvent> expected{{"a", ChangeType::environmentVariables},
                                                       {"b", ChangeType::resources}};
  EXPECT_EQ(runner.run(drain(first)), expected);
  EXPECT_EQ(runner.run(drain(second)), expected);
  // Cancelling also discards what was already waiting: one event had been broadcast before the
  // cancel.
  EXPECT_TRUE(runner.run(drain(leaving)).empty());

  // Closing ends the current subscribers only.
  auto later = stream.subscribe();
  stream.broadcast({"c", ChangeType::ports});
  stream.close();
  EXPECT_EQ(runner.run(drain(later)), (std::vector<ConfigurationChangeEvent>{{"c", ChangeType::ports}}));
}

}  // namespace
}  // namespace mirn::testing
