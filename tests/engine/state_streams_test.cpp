/*
 * These tests pin down how the state streams fan updates out to subscribers. Each test broadcasts
 * first and reads afterwards, so the updates must wait in each subscriber's own buffer until a
 * coroutine run by the runner takes them. Closing a stream ends its current subscriptions but
 * keeps what they have buffered, which is why tests that read to the end close first. A subscriber
 * leaves the count when it is destroyed, when the stream closes or when it lags past the bound.
 */
#include "engine/state_streams.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "coroutine_runner.h"

namespace mirn {
namespace {

using testing::CoroutineRunner;

GlobalStateUpdate globalUpdate(const std::string& event) {
  return GlobalStateUpdate{.instances = {},
                           .eventType = event,
                           .changedInstanceId = std::nullopt,
                           .instanceOrder = {"a", "b"},
                           .orderVersion = 7};
}

// Collects event names until next() yields an empty optional, so the stream must be closed first
// or the loop keeps waiting. The stream is held by reference and must outlive the coroutine.
template <class Update>
asio::awaitable<std::vector<std::string>> drainEvents(AsyncStream<Update>& stream) {
  std::vector<std::string> events;
  while (auto update = co_await stream.next()) events.push_back(update->eventType);
  co_return events;
}

// Takes a single update and so works on a stream that is still open. An ended stream gives
// "<end>", which no test broadcasts, so it can't pass for an event.
template <class Update>
asio::awaitable<std::string> nextEvent(AsyncStream<Update>& stream) {
  auto update = co_await stream.next();
  co_return update ? update->eventType : std::string("<end>");
}

TEST(StateStreamsTest, BroadcastWithoutSubscribersDoesNothing) {
  GlobalStateStream stream;
  stream.broadcast(globalUpdate("ignored"));
  EXPECT_EQ(stream.subscriberCount(), 0u);
}

TEST(StateStreamsTest, EverySubscriberGetsTheLaterUpdatesInOrder) {
  CoroutineRunner runner;
  GlobalStateStream stream;
  auto first = stream.subscribe();
  // Sent between the two subscriptions: the first subscriber sees it, the second must not, as
  // there is no replay.
  stream.broadcast(globalUpdate("one"));
  auto second = stream.subscribe();
  stream.broadcast(globalUpdate("two"));
  stream.broadcast(globalUpdate("three"));
  EXPECT_EQ(stream.subscriberCount(), 2u);
  stream.close();

  EXPECT_EQ(runner.run(drainEvents(first)), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(runner.run(drainEvents(second)), (std::vector<std::string>{"two", "three"}));
}

TEST(StateStreamsTest, UpdatesKeepTheirContent) {
  CoroutineRunner runner;
  InstanceStateStream stream;
  auto subscriber = stream.subscribe();
  const InstanceStateUpdate sent{.instance = AppInstance{.id = "i1",
                                                         .templateId = "t",
                                                         .templateVersion = "1.0.0",
                                                         .name = "Instance",
                                                         .createdAt = {},
                                                         .state = InstanceState::running,
                                                         .dataPath = "/data",
                                                         .containerStates = {},
                                                         .webURL = std::nullopt,
                                                         .autoStart = true,
                                                         .portConflicts = {},
                                                         .dismissedNoticeIds = {},
                                                         .installProgress = std::nullopt,
                                                         .resourceMetrics = std::nullopt},
                                 .eventType = "started",
                                 .message = "ready"};
  stream.broadcast(sent);
  // The lambda captures by reference, which is sound because the closure lives until run() returns
  // at the end of this full expression.
  const auto received = runner.run([&]() -> asio::awaitable<std::optional<InstanceStateUpdate>> {
    co_return co_await subscriber.next();
  }());
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, sent);
}

TEST(StateStreamsTest, AnEndedSubscriberIsRemoved) {
  CoroutineRunner runner;
  GlobalStateStream stream;
  auto kept = stream.subscribe();
  {
    auto dropped = stream.subscribe();
    EXPECT_EQ(stream.subscriberCount(), 2u);
  }
  // Leaving the scope is enough to unregister; no broadcast is needed in between to notice it.
  EXPECT_EQ(stream.subscriberCount(), 1u);
  stream.broadcast(globalUpdate("still delivered"));
  EXPECT_EQ(runner.run(nextEvent(kept)), "still delivered");
}

TEST(StateStreamsTest, CloseEndsSubscriptionsAndLeavesTheStreamUsable) {
  CoroutineRunner runner;
  GlobalStateStream stream;
  auto old = stream.subscribe();
  stream.broadcast(globalUpdate("buffered"));
  stream.close();
  EXPECT_EQ(stream.subscriberCount(), 0u);
  EXPECT_EQ(runner.run(drainEvents(old)), std::vector<std::string>{"buffered"});

  auto fresh = stream.subscribe();
  stream.broadcast(globalUpdate("after"));
  EXPECT_EQ(runner.run(nextEvent(fresh)), "after");
}

// Up to its bound a slow consumer loses nothing; one update further behind
// it is overrun, and the consumer that kept up is not.
TEST(StateStreamsTest, ASlowConsumerGetsEveryUpdateInOrderUpToItsBound) {
  CoroutineRunner runner;
  InstanceStateStream stream;
  auto slow = stream.subscribe();
  auto slower = stream.subscribe();
  auto update = [](const std::string& event) {
    return InstanceStateUpdate{.instance = {}, .eventType = event, .message = std::nullopt};
  };
  std::vector<std::string> sent;
  // Fills both buffers exactly to the bound without overrunning either.
  for (std::size_t i = 0; i < InstanceStateStream::kMaxSubscriberLag; ++i) {
    sent.push_back(std::to_string(i));
    stream.broadcast(update(sent.back()));
  }
  // Reading one update makes room for one more. With a bound of 4, slow would hold 1 to 3 and take
  // "last" as its fourth, while slower, still holding 0 to 3, would be one over.
  EXPECT_EQ(runner.run(nextEvent(slow)), "0");
  stream.broadcast(update("last"));
  EXPECT_EQ(stream.subscriberCount(), 1u);
  stream.close();

  // "0" was already read above, so the drain must start at "1".
  sent.erase(sent.begin());
  sent.push_back("last");
  EXPECT_EQ(runner.run(drainEvents(slow)), sent);
  try {
    // The very first read must throw, although slower never read the updates it had buffered.
    runner.run(nextEvent(slower));
    ADD_FAILURE() << "the consumer that fell behind was not overrun";
  } catch (const std::system_error& error) {
    EXPECT_TRUE(isStreamOverrun(error)) << error.what();
  }
}

}  // namespace
}  // namespace mirn
