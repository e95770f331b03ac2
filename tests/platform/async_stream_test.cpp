/*
 * Drives AsyncStream from both ends and then StreamBroadcaster, which feeds several streams at
 * once. A producer calls yield() on a continuation, from the test thread, a second thread or a
 * posted handler, while a coroutine on an io_context awaits next(). A stream ends in one of three
 * ways: finishing delivers what is buffered and then an empty optional, cancelling drops the
 * buffer, and an overrun drops it and makes next() throw. Whichever comes first wins, and the
 * termination hook runs once with that reason.
 */
#include "platform/async_stream.h"
#include "platform/stream_broadcaster.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirn {
namespace {

constexpr int kElementCount = 20000;

// Counts how often, and why, a termination hook ran.
struct HookRecord {
  // Atomic, so that a hook may run on a producer thread while the test thread reads the counts.
  std::atomic<int> calls{0};
  std::atomic<int> finishedCalls{0};
  std::atomic<int> cancelledCalls{0};
  std::atomic<int> overrunCalls{0};

  // The returned function keeps a pointer to this record. A stream holding it has to end before
  // the record is destroyed, and the tests that declare the record after the stream do end it
  // first.
  std::function<void(StreamTermination)> hook() {
    return [this](StreamTermination reason) {
      // The total is kept beside the counts by reason, so a test can show that the expected reason
      // came and that no other followed.
      ++calls;
      switch (reason) {
        case StreamTermination::finished: ++finishedCalls; break;
        case StreamTermination::cancelled: ++cancelledCalls; break;
        case StreamTermination::overrun: ++overrunCalls; break;
      }
    };
  }
};

// The loop tests the optional and not the number inside, so the element 0 does not stop it.
asio::awaitable<std::vector<int>> drain(AsyncStream<int>& stream) {
  std::vector<int> received;
  while (const auto element = co_await stream.next()) received.push_back(*element);
  co_return received;
}

// The coroutine may use the locals by reference because run() returns before they go away. The
// detached token discards exceptions, so an overrun would show up only as an empty result;
// takeOne() is the helper that reports one. A context that has already run must be restarted by
// the caller.
std::vector<int> runDrain(asio::io_context& context, AsyncStream<int>& stream) {
  std::vector<int> received;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { received = co_await drain(stream); }, asio::detached);
  context.run();
  return received;
}

// The next element of `stream`, awaited on `context`; "<end>" at its end and
// "<overrun>" when next() fails as overrun.
template <class T, class Show>
std::string takeOne(asio::io_context& context, AsyncStream<T>& stream, Show show) {
  std::string taken = "<none>";
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        try {
          const auto element = co_await stream.next();
          taken = element ? show(*element) : "<end>";
        } catch (const std::system_error& error) {
          taken = isStreamOverrun(error) ? "<overrun>" : error.what();
        }
      },
      asio::detached);
  // A context that ran out of work stays stopped, and run() would then return at once. Restarting
  // it lets a test call this repeatedly on the same context.
  context.restart();
  context.run();
  return taken;
}

std::string takeOne(asio::io_context& context, AsyncStream<std::string>& stream) {
  return takeOne(context, stream, [](const std::string& text) { return text; });
}

// Weighs an element for limitBuffer(), so a bound of 10 means ten bytes of text and not ten
// strings.
std::size_t byteCount(const std::string& text) { return text.size(); }

std::vector<int> countingUpTo(int count) {
  std::vector<int> result;
  for (int i = 0; i < count; ++i) result.push_back(i);
  return result;
}

TEST(AsyncStream, ManyElementsYieldedBeforeTheFirstAwaitArriveInOrder) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  // The init capture gives the thread a continuation of its own, independent of the structured
  // binding.
  std::thread producer([continuation = continuation] {
    for (int i = 0; i < kElementCount; ++i) EXPECT_TRUE(continuation.yield(i));
    continuation.finish();
  });
  // Joining before the first next() forces the whole sequence through the buffer. No bound was
  // set, so none of the yields may be refused.
  producer.join();

  EXPECT_EQ(runDrain(context, stream), countingUpTo(kElementCount));
}

TEST(AsyncStream, ProducerOnAnotherThreadWakesTheWaitingConsumer) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  std::promise<void> consumerStarted;
  std::thread producer([continuation = continuation, started = consumerStarted.get_future()]() mutable {
    started.wait();
    for (int i = 0; i < kElementCount; ++i) continuation.yield(i);
    continuation.finish();
  });
  const auto consumerThread = std::this_thread::get_id();
  std::vector<int> received;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Signalled just before the first next(), so the producer starts while the consumer is
        // about to wait. Elements may then be handed over directly or buffered, and the order has
        // to hold across both routes.
        consumerStarted.set_value();
        while (const auto element = co_await stream.next()) {
          // Although yield() runs on the producer thread, the coroutine must resume on the thread
          // that runs its context.
          EXPECT_EQ(std::this_thread::get_id(), consumerThread);
          received.push_back(*element);
        }
      },
      asio::detached);
  // A waiting next() has to count as work for the context. Otherwise run() could return while the
  // producer is still sending.
  context.run();
  producer.join();

  EXPECT_EQ(received, countingUpTo(kElementCount));
}

TEST(AsyncStream, FinishDeliversTheBufferThenTheEnd) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  HookRecord record;
  continuation.onTermination(record.hook());
  continuation.yield(1);
  continuation.yield(2);
  continuation.finish();
  // A second finish() changes nothing, and the hook count below stays at 1.
  continuation.finish();

  EXPECT_FALSE(continuation.yield(3));
  EXPECT_EQ(record.finishedCalls, 1);
  EXPECT_EQ(record.calls, 1);

  std::vector<std::optional<int>> results;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        // Four reads for two elements: once the end is reached, further calls give the end again
        // instead of waiting.
        for (int i = 0; i < 4; ++i) results.push_back(co_await stream.next());
      },
      asio::detached);
  context.run();
  EXPECT_EQ(results, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));

  stream.cancel();  // after finishing, cancelling runs no second hook
  EXPECT_EQ(record.calls, 1);
}

TEST(AsyncStream, CancelEndsAWaitingConsumerAndRefusesLaterYields) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  HookRecord record;
  continuation.onTermination(record.hook());
  // The outer optional tells whether next() returned at all, the inner one is what it returned. A
  // plain optional could not tell a consumer that is still waiting from one that saw the end.
  std::optional<std::optional<int>> waited;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { waited = co_await stream.next(); }, asio::detached);
  // Spawned after the consumer, so that cancel() meets a next() that is already waiting.
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        stream.cancel();
        co_return;
      },
      asio::detached);
  context.run();

  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, std::nullopt);
  EXPECT_EQ(record.cancelledCalls, 1);
  EXPECT_FALSE(continuation.yield(1));
  continuation.finish();
  stream.cancel();
  EXPECT_EQ(record.calls, 1);
}

TEST(AsyncStream, CancelDropsTheBuffer) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  continuation.yield(1);
  // The buffered 1 is lost here, whereas finish() would still have delivered it.
  stream.cancel();
  EXPECT_TRUE(runDrain(context, stream).empty());
}

TEST(AsyncStream, DestroyingTheStreamCancelsIt) {
  auto pair = makeAsyncStream<std::string>();
  const auto continuation = pair.continuation;
  HookRecord record;
  continuation.onTermination(record.hook());
  {
    // Moving the stream must not count as destroying it: the hook stays silent until the new owner
    // leaves its scope.
    const AsyncStream<std::string> stream = std::move(pair.stream);
    continuation.yield("buffered");
    EXPECT_EQ(record.calls, 0);
  }
  EXPECT_EQ(record.cancelledCalls, 1);
  EXPECT_EQ(record.calls, 1);
  EXPECT_FALSE(continuation.yield("late"));
}

TEST(AsyncStream, DroppingEveryContinuationFinishesTheStream) {
  asio::io_context context;
  auto stream = [] {
    auto [stream, continuation] = makeAsyncStream<int>();
    const auto copy = continuation;
    copy.yield(7);
    // Both continuations die with this return, and losing the last one acts like finish(), so the
    // 7 still arrives. The explicit move is needed because a structured binding is not moved
    // implicitly on return.
    return std::move(stream);
  }();
  EXPECT_EQ(runDrain(context, stream), std::vector<int>{7});
}

TEST(AsyncStream, AHookSetAfterTheEndRunsAtOnce) {
  auto [stream, continuation] = makeAsyncStream<int>();
  stream.cancel();
  HookRecord record;
  // The hook gets the reason of the end it missed, so a producer that registers late still learns
  // that nobody is listening.
  continuation.onTermination(record.hook());
  EXPECT_EQ(record.cancelledCalls, 1);
}

TEST(AsyncStream, AHookMayCallBackIntoItsStream) {
  auto [stream, continuation] = makeAsyncStream<int>();
  std::optional<bool> yieldedFromHook;
  // The hook must run outside any lock that yield() and finish() take, or this would deadlock. The
  // stream has already ended by then, so the yield is refused.
  continuation.onTermination([&, continuation = continuation](StreamTermination) {
    yieldedFromHook = continuation.yield(1);
    continuation.finish();
  });
  stream.cancel();
  EXPECT_EQ(yieldedFromHook, false);
}

TEST(AsyncStream, CancellingTheAwaitingOperationKeepsTheStreamOpen) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<int>();
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  asio::co_spawn(context, stream.next(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, std::optional<int>) {
                   failure = error;
                 }));
  // Posted so that the signal fires from within the context once next() is waiting. A spawned
  // coroutine reacts to terminal cancellation by default.
  asio::post(context, [&] { signal.emit(asio::cancellation_type::terminal); });
  context.run();

  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const asio::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
  }
  // Only the one wait was aborted. The stream still accepts elements, and a later consumer
  // receives them.
  EXPECT_TRUE(continuation.yield(5));
  continuation.finish();
  // The earlier run() left the context stopped, and runDrain() does not restart it.
  context.restart();
  EXPECT_EQ(runDrain(context, stream), std::vector<int>{5});
}

TEST(AsyncStream, AConsumerLeavingMoreThanItsBoundUntakenIsOverrun) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<std::string>();
  HookRecord record;
  continuation.onTermination(record.hook());
  // Worked through in bytes: 4 + 4 = 8 fits, taking "abcd" leaves 4, and adding 6 reaches exactly
  // 10, which is still allowed. One more byte makes 11 and ends the stream.
  continuation.limitBuffer({10, &byteCount});
  EXPECT_TRUE(continuation.yield("abcd"));
  EXPECT_TRUE(continuation.yield("efgh"));
  // What the consumer takes no longer counts.
  EXPECT_EQ(takeOne(context, stream), "abcd");
  EXPECT_TRUE(continuation.yield("ijklmn"));
  EXPECT_EQ(record.calls, 0);

  // The yield that crosses the bound is refused itself, and the hook has run by the time it
  // returns.
  EXPECT_FALSE(continuation.yield("o"));
  EXPECT_EQ(record.overrunCalls, 1);
  // What it had not taken is gone; the end is an error, and stays one.
  EXPECT_EQ(takeOne(context, stream), "<overrun>");
  EXPECT_EQ(takeOne(context, stream), "<overrun>");
  EXPECT_FALSE(continuation.yield("p"));
  // An overrun is final: neither finishing nor cancelling replaces the reason or runs the hook
  // again.
  continuation.finish();
  stream.cancel();
  EXPECT_EQ(record.calls, 1);
}

TEST(AsyncStream, AnElementHandedToAWaitingConsumerCountsNothing) {
  asio::io_context context;
  auto [stream, continuation] = makeAsyncStream<std::string>();
  continuation.limitBuffer({1, &byteCount});
  std::string taken;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { taken = (co_await stream.next()).value_or(""); }, asio::detached);
  // By now the consumer is waiting, so the 18 bytes go straight to it and pass a bound of 1.
  asio::post(context, [&, continuation = continuation] { EXPECT_TRUE(continuation.yield("far over the bound")); });
  context.run();
  EXPECT_EQ(taken, "far over the bound");
  // One byte fills the bound exactly, which shows that nothing was left counted from the element
  // before.
  EXPECT_TRUE(continuation.yield("x"));
  EXPECT_EQ(takeOne(context, stream), "x");
}

TEST(AsyncStream, AnOverrunPassedOnFailsAWaitingConsumerButLeavesAFinishedStreamAlone) {
  asio::io_context context;
  {
    auto [stream, continuation] = makeAsyncStream<std::string>();
    HookRecord record;
    continuation.onTermination(record.hook());
    std::string outcome;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          try {
            co_await stream.next();
            outcome = "element or end";
          } catch (const std::system_error& error) {
            outcome = isStreamOverrun(error) ? "overrun" : error.what();
          }
        },
        asio::detached);
    // An overrun can be declared without any bound on this stream, so a stage in between can pass
    // on the failure of its source.
    asio::post(context, [continuation = continuation] { continuation.overrun(); });
    context.run();
    EXPECT_EQ(outcome, "overrun");
    EXPECT_EQ(record.overrunCalls, 1);
    EXPECT_FALSE(continuation.yield("late"));
  }
  auto [stream, continuation] = makeAsyncStream<std::string>();
  HookRecord record;
  continuation.onTermination(record.hook());
  continuation.yield("kept");
  continuation.finish();
  // The stream has already finished, so this call neither drops the buffered element nor turns the
  // end into an error.
  continuation.overrun();
  EXPECT_EQ(takeOne(context, stream), "kept");
  EXPECT_EQ(takeOne(context, stream), "<end>");
  EXPECT_EQ(record.finishedCalls, 1);
  EXPECT_EQ(record.calls, 1);
}

TEST(StreamBroadcaster, SendsToEverySubscriberAndDropsOnesThatCancelled) {
  asio::io_context context;
  // Room for the values 1 to 1000 in full, so a producer running ahead of the consumers causes no
  // overrun.
  StreamBroadcaster<int> broadcaster({1000}, "A test subscriber");
  auto first = broadcaster.subscribe();
  auto leaving = broadcaster.subscribe();
  auto last = broadcaster.subscribe();
  broadcaster.send(1);
  leaving.cancel();
  // Cancelling takes the subscriber off the list at once, without waiting for the next send().
  EXPECT_EQ(broadcaster.subscriberCount(), 2u);

  std::thread producer([&] {
    for (int i = 2; i <= 1000; ++i) broadcaster.send(i);
    broadcaster.finishAll();
  });
  std::vector<int> firstReceived;
  std::vector<int> lastReceived;
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { firstReceived = co_await drain(first); }, asio::detached);
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { lastReceived = co_await drain(last); }, asio::detached);
  context.run();
  producer.join();

  // Counts 0 to 1000 and then drops the 0, which leaves the values sent, including the 1 that was
  // buffered before the consumers started.
  std::vector<int> expected = countingUpTo(1001);
  expected.erase(expected.begin());
  EXPECT_EQ(firstReceived, expected);
  EXPECT_EQ(lastReceived, expected);
  EXPECT_EQ(broadcaster.subscriberCount(), 0u);
}

TEST(StreamBroadcaster, SubscribersThatGoAwayAreRemovedByTheirHook) {
  StreamBroadcaster<int> broadcaster({1}, "A test subscriber");
  {
    auto gone = broadcaster.subscribe();
    EXPECT_EQ(broadcaster.subscriberCount(), 1u);
  }
  EXPECT_EQ(broadcaster.subscriberCount(), 0u);
}

TEST(StreamBroadcaster, DestroyingTheBroadcasterFinishesItsSubscribers) {
  asio::io_context context;
  // Held in an optional so that reset() can destroy the broadcaster while its subscriber lives on.
  // The subscriber still gets the buffered 3 and then the end, as after finish().
  std::optional<StreamBroadcaster<int>> broadcaster(std::in_place, BufferBound<int>{1}, "A test subscriber");
  auto stream = broadcaster->subscribe();
  broadcaster->send(3);
  broadcaster.reset();
  EXPECT_EQ(runDrain(context, stream), std::vector<int>{3});
}

// An element that counts its live copies through a token all of them share.
struct CountedLine {
  std::string text;
  std::shared_ptr<const int> token;
};

TEST(StreamBroadcaster, ASubscriberThatNeverTakesIsEndedAtItsBoundWhileTheOthersGetEverything) {
  constexpr std::size_t kLineBytes = 100;
  // Ten lines of 100 bytes. The eleventh line left untaken would make 1100 and ends the stalled
  // subscriber.
  constexpr std::size_t kBoundBytes = 10 * kLineBytes;
  asio::io_context context;
  StreamBroadcaster<CountedLine> broadcaster(
      {kBoundBytes, [](const CountedLine& line) { return line.text.size(); }}, "A test subscriber");
  auto stalled = broadcaster.subscribe();
  auto first = broadcaster.subscribe();
  auto second = broadcaster.subscribe();
  const auto token = std::make_shared<const int>(0);
  auto show = [](const CountedLine& line) { return line.text; };

  std::vector<std::string> sent;
  std::vector<std::string> firstReceived;
  std::vector<std::string> secondReceived;
  std::size_t mostHeld = 0;
  // A hundred times the bound: the subscribers that take, take each line
  // after it was sent.
  for (int i = 0; i < 1000; ++i) {
    std::string text = std::to_string(i);
    // Pads the number to a fixed length, so a line weighs exactly 100 bytes.
    text.resize(kLineBytes, '.');
    sent.push_back(text);
    broadcaster.send(CountedLine{text, token});
    // One reference belongs to the test itself. Measured right after the send, before the active
    // subscribers take their line, when the most copies are alive: up to 10 in the stalled buffer
    // and one in each of the other two, hence the allowance of 2 below.
    mostHeld = std::max(mostHeld, static_cast<std::size_t>(token.use_count() - 1));
    firstReceived.push_back(takeOne(context, first, show));
    secondReceived.push_back(takeOne(context, second, show));
  }

  // The stalled subscriber never held more than its bound, and holds nothing now.
  EXPECT_LE(mostHeld, kBoundBytes / kLineBytes + 2);
  // The overrun has to free the stalled buffer right away, since that stream still exists here and
  // would otherwise keep its copies alive.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(takeOne(context, stalled, show), "<overrun>");
  EXPECT_EQ(broadcaster.subscriberCount(), 2u);
  EXPECT_EQ(firstReceived, sent);
  EXPECT_EQ(secondReceived, sent);
}

}  // namespace
}  // namespace mirn
