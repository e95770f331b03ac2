#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace mirn::testing {
namespace {

namespace v1 = wire::v1;

using Followers = EngineClientFixture;

Answer notFound() { return Answer{.error = wire::RpcError(grpc::StatusCode::NOT_FOUND, "no log")}; }

Answer lines(std::initializer_list<const char*> texts, bool holdOpen = false) {
  Answer answer{.holdOpen = holdOpen};
  for (const char* text : texts) {
    v1::LogEntry entry;
    entry.set_line(text);
    answer.messages.push_back(message(entry));
  }
  return answer;
}

std::vector<std::string> readAll(EngineClientFixture& fixture, ContainerLog& log) {
  return fixture.run(log.read(0));
}

TEST_F(Followers, ALogTheEngineNeverHasIsAskedForUpToTheAttemptCount) {
  engine_->script("StreamLogs", {notFound()});
  const LogCapture log;
  const auto first = run(client_->getContainerLog("a1", "web"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path(), ContainerLog::logsDirectory("a1") / "web.log");
  // The attempts end and the entry goes: the next call starts a new follower.
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->callCount("StreamLogs") == 3; }));
  std::shared_ptr<ContainerLog> second;
  ASSERT_TRUE(wire::testing::eventually([&] {
    second = run(client_->getContainerLog("a1", "web"));
    return second != first;
  }));
  EXPECT_EQ(log.contents().find("Log stream error"), std::string::npos) << log.contents();
}

TEST_F(Followers, AStreamThatSucceedsLaterFeedsEveryLineInOrder) {
  client_ = EngineClient::create(threads_.get_executor(), linkPath(),
                                 LogFollowerSettings{.attempts = 10, .pause = std::chrono::milliseconds(5)});
  // The stream that succeeds opens once the second call below has found the
  // follower still at work, however slow the machine.
  Answer stream = lines({"one", "two", "three"});
  stream.opening = std::make_shared<wire::testing::Event>();
  engine_->script("StreamLogs", {notFound(), notFound(), notFound(), notFound(), stream, notFound()});
  const auto log = run(client_->getContainerLog("a1", "web"));
  ASSERT_TRUE(log);
  EXPECT_EQ(run(client_->getContainerLog("a1", "web")), log);
  stream.opening->set();
  // The follower awaits every append before it ends, and its entry goes
  // once the stream has ended.
  EXPECT_TRUE(wire::testing::eventually([&] { return run(client_->getContainerLog("a1", "web")) != log; }));
  EXPECT_EQ(readAll(*this, *log), (std::vector<std::string>{"one", "two", "three"}));
  // Five attempts, then (perhaps already) the new follower of the check above.
  EXPECT_GE(engine_->callCount("StreamLogs"), 5u);
}

// The engine dropped lines the follower could not take in time: the local
// copy goes on with the lines of the next follow.
TEST_F(Followers, AFollowerThatFellBehindFollowsAgain) {
  Answer fellBehind = lines({"one", "two"});
  fellBehind.error = wire::RpcError(grpc::StatusCode::RESOURCE_EXHAUSTED, "Log follower fell behind; follow again");
  engine_->script("StreamLogs", {fellBehind, lines({"three"}), notFound()});
  const LogCapture logged;
  const auto log = run(client_->getContainerLog("a1", "web"));
  ASSERT_TRUE(log);
  // The entry goes once the second stream has ended.
  EXPECT_TRUE(wire::testing::eventually([&] { return run(client_->getContainerLog("a1", "web")) != log; }));
  EXPECT_EQ(readAll(*this, *log), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(logged.waitFor("Log stream for a1/web fell behind; lines were skipped, following again"))
      << logged.contents();
}

// Nothing feeds the local copy once its follower has ended: a subscriber of
// it gets every line the follower brought, then the end.
TEST_F(Followers, TheLocalCopyEndsItsSubscribersOnceTheEngineEndsTheStream) {
  // The stream opens once the subscription is in place.
  Answer stream = lines({"one", "two"});
  stream.opening = std::make_shared<wire::testing::Event>();
  engine_->script("StreamLogs", {stream, notFound()});
  const auto log = run(client_->getContainerLog("a1", "web"));
  ASSERT_TRUE(log);
  std::optional<AsyncStream<std::string>> followed;
  auto subscribe = [](std::shared_ptr<ContainerLog> log,
                      std::optional<AsyncStream<std::string>>& into) -> asio::awaitable<void> {
    into.emplace(co_await log->subscribe());
  };
  run(subscribe(log, followed));
  stream.opening->set();
  auto drain = [](AsyncStream<std::string>& stream) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> lines;
    while (auto line = co_await stream.next()) lines.push_back(std::move(*line));
    co_return lines;
  };
  auto drained = asio::co_spawn(threads_, drain(*followed), asio::use_future);
  if (drained.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the local copy did not end";
    followed->cancel();
  }
  EXPECT_EQ(drained.get(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(engine_->callCount("StreamLogs"), 1u);
}

TEST_F(Followers, OtherErrorsEndTheFollowerWithALogLine) {
  engine_->script("StreamLogs", {Answer{.error = wire::RpcError(grpc::StatusCode::INTERNAL, "broken")}});
  const LogCapture log;
  run(client_->getContainerLog("a1", "web"));
  EXPECT_TRUE(log.waitFor("Log stream error for a1/web: internalError")) << log.contents();
  EXPECT_EQ(engine_->callCount("StreamLogs"), 1u);
  EXPECT_TRUE(connected());
}

TEST_F(Followers, DisconnectEndsEveryFollower) {
  engine_->script("StreamLogs", {lines({}, true)});
  std::vector<std::shared_ptr<ContainerLog>> logs;
  for (const char* container : {"web", "db", "cache"}) logs.push_back(run(client_->getContainerLog("a1", container)));
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->callCount("StreamLogs") == 3; }));
  const std::string fdSocket = run(client_->fdSocketPath());
  run(client_->disconnect());
  EXPECT_FALSE(connected());
  EXPECT_TRUE(wire::testing::eventually([&] { return engine_->cancelledCount() == 3; }));
  // The map is empty: each container gets a new follower.
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_NE(run(client_->getContainerLog("a1", i == 0 ? "web" : (i == 1 ? "db" : "cache"))), logs[i]);
  }
  EXPECT_EQ(run(client_->fdSocketPath()), fdSocket);
}

TEST_F(Followers, AnOldFollowerThatEndsLateLeavesTheNewEntryAlone) {
  engine_->script("StreamLogs", {lines({}, true)});
  const auto old = run(client_->getContainerLog("a1", "web"));
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->callCount("StreamLogs") == 1; }));
  run(client_->disconnect());
  const auto current = run(client_->getContainerLog("a1", "web"));
  EXPECT_NE(current, old);
  // The old follower has ended and its removal has run.
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->cancelledCount() == 1; }));
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->callCount("StreamLogs") == 2; }));
  run(client_->hasConnection());
  EXPECT_EQ(run(client_->getContainerLog("a1", "web")), current);
  EXPECT_EQ(engine_->callCount("StreamLogs"), 2u);
}

TEST_F(Followers, ALogThatCannotBeOpenedIsNone) {
  const LogCapture log;
  EXPECT_EQ(run(client_->getContainerLog("a1", "..")), nullptr);
  EXPECT_NE(log.contents().find("Failed to create ContainerLog: "), std::string::npos) << log.contents();
}

}  // namespace
}  // namespace mirn::testing
