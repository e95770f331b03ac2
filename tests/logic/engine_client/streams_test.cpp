/*
 * Runs an EngineClient against a scripted engine and checks what a consumer gets from its
 * streaming calls: install progress, five kinds of subscription, and followed logs. A test gives
 * engine_ an Answer (messages, then an error or a stream held open), opens the stream through the
 * client, drains it, and then looks at the recorded calls, the log or the connection state. The
 * script has to be in place before the stream is opened. The families differ in how a failure
 * shows: an install turns it into a last item, a subscription logs a line and ends, and followLogs
 * throws.
 */
#include <gtest/gtest.h>

#include "client_fixture.h"
#include "logic/conversions/instance_conversions.h"
#include "logic/conversions/metrics_conversions.h"

namespace mirn::testing {
namespace {

namespace v1 = wire::v1;

using Install = EngineClientFixture;

// Written in lower case, while the failed update made for a missing socket is expected to carry
// the upper-case form.
const Uuid kInstanceId = *Uuid::parse("0123abcd-4567-89ef-0123-456789abcdef");

// Starts the same install for each test, with one entry for each kind of override, so that the
// request check can look for them on the engine's side. The final true arrives there as
// start_immediately.
AsyncStream<InstallProgressUpdate> install(EngineClient& client) {
  return client.installInstance("paperless", "2.0.0", "Docs", kInstanceId, {{"web/80/tcp", 8080}},
                                {InstallEnvironmentOverride{"web", "MODE", "fast"}}, {{"SECRET", "x"}}, true);
}

// Builds one progress message as the engine would send it. The id and the text are fixed, because
// the tests tell updates apart by phase and progress.
v1::InstallInstanceUpdate installUpdate(v1::InstallPhase phase, double progress) {
  v1::InstallInstanceUpdate update;
  update.set_instance_id(kInstanceId.text());
  update.set_phase(phase);
  update.set_progress(progress);
  update.set_message("step");
  return update;
}

TEST_F(Install, YieldsTheEnginesUpdatesOnly) {
  engine_->script("InstallInstance", {Answer{.messages = {message(installUpdate(v1::INSTALL_PHASE_PULLING_IMAGE, 0.1)),
                                                          message(installUpdate(v1::INSTALL_PHASE_COMPLETED, 1))}}});
  auto stream = install(*client_);
  const auto updates = drain(stream);
  // Exactly the two scripted messages: the client adds no update of its own, so a normal end of
  // the stream is not reported as a failure.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].phase, InstallPhase::pullingImage);
  // Passing the same message through the converter compares the whole update, not just its phase.
  EXPECT_EQ(updates[1], fromProto(installUpdate(v1::INSTALL_PHASE_COMPLETED, 1)));

  const auto request = engine_->requests<v1::InstallInstanceRequest>("InstallInstance").at(0);
  // The request carries the id as its 16 raw bytes, whereas the updates that come back carry it as
  // text.
  EXPECT_EQ(request.instance_id(), std::string(reinterpret_cast<const char*>(kInstanceId.bytes().data()), 16));
  // One comparison covers three fields and their places: with id and name swapped the text would
  // be "Docs2.0.0paperless".
  EXPECT_EQ(request.template_id() + request.template_version() + request.name(), "paperless2.0.0Docs");
  EXPECT_EQ(request.port_overrides().at("web/80/tcp"), 8080);
  ASSERT_EQ(request.environment_overrides_size(), 1);
  EXPECT_EQ(request.environment_overrides(0).key(), "MODE");
  EXPECT_EQ(request.variable_values().at("SECRET"), "x");
  EXPECT_TRUE(request.start_immediately());
}

TEST_F(Install, AMissingSocketYieldsOneFailedUpdate) {
  // No engine listens at this path, so the call fails before any message. The consumer must still
  // get an item, not an exception or an empty stream.
  const std::string missing = root_ + "/none.sock";
  const auto client = makeClient(missing);
  auto stream = install(*client);
  const auto updates = drain(stream);
  ASSERT_EQ(updates.size(), 1u);
  // The whole item is compared: the id comes from the caller's argument, since no engine answered,
  // and the message ends with the path that was tried.
  EXPECT_EQ(updates[0], (InstallProgressUpdate{
                            .instanceId = "0123ABCD-4567-89EF-0123-456789ABCDEF",
                            .phase = InstallPhase::failed,
                            .progress = 0,
                            .message = "Connection to engine lost: Engine socket not available at " + missing,
                            .instance = std::nullopt}));
}

TEST_F(Install, AFailureMidStreamEndsWithAFailedUpdateAndDropsTheConnection) {
  engine_->script("InstallInstance", {Answer{.messages = {message(installUpdate(v1::INSTALL_PHASE_PULLING_IMAGE, 0.1)),
                                                          message(installUpdate(v1::INSTALL_PHASE_CONFIGURING, 0.5))},
                                             .error = wire::RpcError(grpc::StatusCode::INTERNAL, "disk full")}});
  auto stream = install(*client_);
  const auto updates = drain(stream);
  // Two scripted messages plus the one the client makes from the error. Updates that arrived
  // before the break are kept.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[1].phase, InstallPhase::configuring);
  EXPECT_EQ(updates[2].phase, InstallPhase::failed);
  // The text is taken from an equal error's what(), so this test does not depend on how RpcError
  // words a status.
  EXPECT_EQ(updates[2].message, std::string("Connection to engine lost: ") +
                                    wire::RpcError(grpc::StatusCode::INTERNAL, "disk full").what());
  EXPECT_FALSE(connected());
  // The same client connects again on its next call; it does not have to be rebuilt after a break.
  run(client_->ping());
  EXPECT_TRUE(connected());
}

// One subscription of each kind, with the messages the engine sends and the
// items the consumer must see.
struct SubscriptionCase {
  // Key for scripting and counting the call, and also the suffix of the test's name, so it must be
  // unique among the cases and hold only characters that gtest allows there.
  const char* method;
  // Start of the line logged on a failure. The error's own text follows directly, hence the colon
  // and space at the end.
  const char* errorLog;
  std::function<Answer()> messages;
  // Opens the subscription itself and drains it. An answer without messages means that the
  // consumer must see the end and no items.
  std::function<void(EngineClientFixture&, EngineClient&, const Answer& answer)> subscribeAndCheck;
};

// Joins the engine fixture to one SubscriptionCase. checkItems opens the stream as well as reading
// it, so a script or a LogCapture has to be set up before the call.
class Subscriptions : public EngineClientFixture, public ::testing::WithParamInterface<SubscriptionCase> {
 protected:
  // Subscribes, takes the items of `answer` and the end.
  void checkItems(const Answer& answer) { GetParam().subscribeAndCheck(*this, *client_, answer); }
};

v1::AppInstance namedInstance(const std::string& id) {
  v1::AppInstance instance;
  instance.set_id(id);
  return instance;
}

// Each Subscriptions test runs once for each case, under names such as
// Engine/Subscriptions.AStatusErrorEndsTheStream/StreamLogs.
INSTANTIATE_TEST_SUITE_P(
    Engine, Subscriptions,
    ::testing::Values(
        SubscriptionCase{"StreamLogs", "Stream logs error for a1/web: ",
                         [] {
                           v1::LogEntry first, second;
                           first.set_line("one");
                           second.set_line("two");
                           return Answer{.messages = {message(first), message(second)}};
                         },
                         [](auto& f, auto& c, const Answer& a) {
                           // Unlike the other subscriptions, this one returns a wrapper around the
                           // stream, which is dereferenced and moved from here.
                           auto stream = std::move(*c.subscribeToLogs("a1", "web"));
                           if (a.messages.empty()) {
                             EXPECT_TRUE(f.drain(stream).empty());
                             return;
                           }
                           EXPECT_EQ(f.drain(stream), (std::vector<std::string>{"one", "two"}));
                         }},
        SubscriptionCase{"StreamInstanceState", "State stream error for a1: ",
                         [] {
                           v1::InstanceStateUpdate first, second;
                           *first.mutable_instance() = namedInstance("a1");
                           // This message has an event type but no instance. It is not skipped:
                           // the consumer gets an item equal to a converted default instance.
                           second.set_event_type("instance_started");
                           return Answer{.messages = {message(first), message(second)}};
                         },
                         [](auto& f, auto& c, const Answer& a) {
                           auto stream = c.subscribeToStateUpdates("a1");
                           const auto items = f.drain(stream);
                           if (a.messages.empty()) {
                             EXPECT_TRUE(items.empty());
                             return;
                           }
                           // An ASSERT leaves only this lambda, not the test that called it; it
                           // guards the indexing below.
                           ASSERT_EQ(items.size(), 2u);
                           EXPECT_EQ(items[0].id, "a1");
                           EXPECT_EQ(items[1], fromProto(v1::AppInstance()));
                         }},
        SubscriptionCase{"StreamAllInstancesState", "All instances state stream error: ",
                         [] {
                           v1::AllInstancesStateUpdate first, second;
                           *first.add_instances() = namedInstance("a1");
                           *first.add_instances() = namedInstance("b2");
                           // The order names only b2 although a1 is present too, which shows that
                           // the list is passed on as sent and not completed from the instances.
                           first.add_instance_order("b2");
                           first.set_order_version(3);
                           second.set_order_version(4);
                           return Answer{.messages = {message(first), message(second)}};
                         },
                         [](auto& f, auto& c, const Answer& a) {
                           auto stream = c.subscribeToAllInstanceStates();
                           const auto items = f.drain(stream);
                           if (a.messages.empty()) {
                             EXPECT_TRUE(items.empty());
                             return;
                           }
                           ASSERT_EQ(items.size(), 2u);
                           // Index 1 is the second instance added. The instances keep the order of
                           // the message and are not sorted by instanceOrder, which would put b2
                           // first.
                           EXPECT_EQ(items[0].instances.at(1).id, "b2");
                           EXPECT_EQ(items[0].instanceOrder, std::vector<std::string>{"b2"});
                           EXPECT_EQ(items[0].orderVersion, 3u);
                           // A message with only an order version still makes an item, with an
                           // empty list of instances.
                           EXPECT_TRUE(items[1].instances.empty());
                           EXPECT_EQ(items[1].orderVersion, 4u);
                         }},
        SubscriptionCase{"StreamStatistics", "Statistics stream error for a1: ",
                         [] {
                           v1::InstanceResourceMetrics first, second;
                           first.set_timestamp(1.5);
                           (*second.mutable_container_metrics())["web"].set_cpu_usage_percent(50);
                           return Answer{.messages = {message(first), message(second)}};
                         },
                         [](auto& f, auto& c, const Answer& a) {
                           auto stream = c.subscribeToStatistics("a1");
                           const auto items = f.drain(stream);
                           if (a.messages.empty()) {
                             EXPECT_TRUE(items.empty());
                             return;
                           }
                           ASSERT_EQ(items.size(), 2u);
                           // The engine's 1.5 is in seconds and becomes 1500 milliseconds, so the
                           // fraction is kept.
                           EXPECT_EQ(items[0].timestamp, Date(std::chrono::milliseconds(1500)));
                           EXPECT_EQ(items[1].containerMetrics.at("web").cpuUsagePercent, 50);
                         }},
        SubscriptionCase{"StreamConfigurationChanges", "Configuration change stream error for a1: ",
                         [] {
                           Answer answer;
                           // Five events are sent and three are expected. "Ports" and the empty
                           // type match no known type and are skipped, so the match depends on
                           // case, and a skipped event does not end the stream.
                           for (const char* type : {"Ports", "ports", "", "environment_variables", "resources"}) {
                             v1::ConfigurationChangeEvent event;
                             event.set_instance_id("a1");
                             event.set_configuration_type(type);
                             answer.messages.push_back(message(event));
                           }
                           return answer;
                         },
                         [](auto& f, auto& c, const Answer& a) {
                           auto stream = c.subscribeToConfigurationChanges("a1");
                           const auto items = f.drain(stream);
                           if (a.messages.empty()) {
                             EXPECT_TRUE(items.empty());
                             return;
                           }
                           using Type = ConfigurationChangeEvent::ChangeType;
                           EXPECT_EQ(items, (std::vector<ConfigurationChangeEvent>{{"a1", Type::ports},
                                                                                   {"a1", Type::environmentVariables},
                                                                                   {"a1", Type::resources}}));
                         }}),
    [](const auto& info) { return std::string(info.param.method); });

TEST_P(Subscriptions, ItemsArriveConvertedInOrder) {
  const Answer answer = GetParam().messages();
  engine_->script(GetParam().method, {answer});
  checkItems(answer);
  // The end of the stream does not make the client subscribe again.
  EXPECT_EQ(engine_->callCount(GetParam().method), 1u);
}

TEST_P(Subscriptions, AMissingSocketEndsTheStreamWithOneLogLineAndClearsTheConnection) {
  run(client_->ping());
  stopEngine();
  // A fresh client on the now empty link target: the stream cannot connect.
  client_ = makeClient(root_ + "/e1/engine.sock");
  const LogCapture log;
  // Nothing is scripted here; the empty Answer only tells the check to expect no items.
  checkItems(Answer{});
  // The line is the case's prefix followed by the connection error, for instance "State stream
  // error for a1: Engine socket not available at " and the path.
  EXPECT_NE(log.contents().find(std::string(GetParam().errorLog) + "Engine socket not available at " + root_ +
                                "/e1/engine.sock"),
            std::string::npos)
      << log.contents();
  EXPECT_FALSE(connected());
}

TEST_P(Subscriptions, AStatusErrorEndsTheStream) {
  engine_->script(GetParam().method, {Answer{.error = wire::RpcError(grpc::StatusCode::UNAVAILABLE, "gone")}});
  const LogCapture log;
  // Connects first, so that the false below results from the stream's error and not from a client
  // that never had a connection.
  run(client_->ping());
  checkItems(Answer{});
  EXPECT_FALSE(connected());
  EXPECT_NE(log.contents().find(GetParam().errorLog), std::string::npos) << log.contents();
}

TEST_P(Subscriptions, AConsumerThatStopsLogsOnlyOnTheLogStream) {
  // Without messages and held open, the call cannot end from the engine's side, so the end has to
  // come from the consumer.
  engine_->script(GetParam().method, {Answer{.holdOpen = true}});
  run(client_->ping());
  const LogCapture log;
  {
    // The stream is dropped at the end of the scope, once the call is open.
    std::optional<AsyncStream<std::string>> logs;
    std::optional<AsyncStream<AppInstance>> states;
    std::optional<AsyncStream<AllInstancesSnapshot>> all;
    std::optional<AsyncStream<InstanceResourceMetrics>> statistics;
    std::optional<AsyncStream<ConfigurationChangeEvent>> changes;
    const std::string method = GetParam().method;
    // Each subscription has its own item type, hence one optional for each. Just one of them is
    // filled, and its destruction at the closing brace stops the call.
    if (method == "StreamLogs") logs = client_->subscribeToLogs("a1", "web");
    if (method == "StreamInstanceState") states = client_->subscribeToStateUpdates("a1");
    if (method == "StreamAllInstancesState") all = client_->subscribeToAllInstanceStates();
    if (method == "StreamStatistics") statistics = client_->subscribeToStatistics("a1");
    if (method == "StreamConfigurationChanges") changes = client_->subscribeToConfigurationChanges("a1");
    // Waits until the call has reached the engine. A stream dropped earlier might leave no call to
    // cancel, and the wait for cancelledCount would then fail.
    ASSERT_TRUE(wire::testing::eventually([&] { return engine_->callCount(method) == 1; }));
  }
  // The engine learns of the cancellation after the scope has ended, so the count is polled, not
  // read once.
  ASSERT_TRUE(wire::testing::eventually([&] { return engine_->cancelledCount() == 1; }));
  // The stopped call arrives as status CANCELLED: the logs stream logs it and
  // keeps the connection; the others end silently.
  if (std::string(GetParam().method) == "StreamLogs") {
    EXPECT_TRUE(log.waitFor(std::string(GetParam().errorLog) + "cancelled")) << log.contents();
  } else {
    EXPECT_EQ(log.contents().find(GetParam().errorLog), std::string::npos) << log.contents();
  }
  EXPECT_TRUE(connected());
}

// One way in which followLogs can end: the engine finishes, the sink asks to stop, or the call
// breaks.
struct FollowCase {
  const char* name;
  Answer answer;
  // The sink answers false at this line.
  std::optional<std::string> stopAt;
  // What the sink must have received, including the line at which it stopped, because it stores a
  // line before it answers.
  std::vector<std::string> lines;
  // The status the call fails with; none: it returns.
  std::optional<grpc::StatusCode> failure;
};

v1::LogEntry logEntry(const std::string& line) {
  v1::LogEntry entry;
  entry.set_line(line);
  return entry;
}

class FollowLogs : public EngineClientFixture, public ::testing::WithParamInterface<FollowCase> {};

TEST_P(FollowLogs, HandsOverLinesUntilTheEndTheSinkOrABreak) {
  engine_->script("StreamLogs", {GetParam().answer});
  std::vector<std::string> lines;
  const auto stopAt = GetParam().stopAt;
  // True means go on. A string never equals an empty optional, so without stopAt the sink takes
  // everything; with "b" it answers true for "a" and false for "b".
  auto sink = [&lines, stopAt](const std::string& line) {
    lines.push_back(line);
    return line != stopAt;
  };
  // Stays empty when the call returns normally, so success and failure go through the same
  // comparison below.
  std::optional<grpc::StatusCode> failure;
  try {
    run(client_->followLogs("a1", "web", sink));
  } catch (const wire::RpcError& error) {
    failure = error.code();
  }
  EXPECT_EQ(lines, GetParam().lines);
  EXPECT_EQ(failure, GetParam().failure);
  const auto requests = engine_->requests<v1::StreamLogsRequest>("StreamLogs");
  // A break leads to the exception and not to a second attempt.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].instance_id() + "/" + requests[0].container_name(), "a1/web");
}

// In the sink's case three lines are sent and two expected: "c" must not be handed over after the
// false at "b", and stopping this way is no error. In the break's case "a" is delivered before
// UNAVAILABLE is thrown.
INSTANTIATE_TEST_SUITE_P(
    Ends, FollowLogs,
    ::testing::Values(
        FollowCase{"TheEngineEndsTheStream", Answer{.messages = {message(logEntry("a")), message(logEntry("b"))}},
                   std::nullopt, {"a", "b"}, std::nullopt},
        // The engine holds the stream open: only a cancelled call returns.
        FollowCase{"TheSinkStopsAndTheCallIsCancelled",
                   Answer{.messages = {message(logEntry("a")), message(logEntry("b")), message(logEntry("c"))},
                          .holdOpen = true},
                   "b", {"a", "b"}, std::nullopt},
        FollowCase{"ABreakFailsWithItsStatus",
                   Answer{.messages = {message(logEntry("a"))},
                          .error = wire::RpcError(grpc::StatusCode::UNAVAILABLE, "gone")},
                   std::nullopt, {"a"}, grpc::StatusCode::UNAVAILABLE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::testing
