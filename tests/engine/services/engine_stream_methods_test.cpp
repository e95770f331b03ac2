/*
 * Checks the engine's server-streaming calls over a real connection: what each sends, what it
 * leaves out and with which status it ends. Where a stream sends nothing on opening, a test waits
 * until the engine's own log or stream counts the subscriber, because an event raised earlier
 * would be missed; then it causes the event through the client or the runtime double and reads the
 * result from the stub. Streams without an end of their own are cancelled and must report
 * CANCELLED, while installs, statistics and ended logs finish by themselves.
 */
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "container_service_test_peer.h"
#include "drain_stream.h"
#include "engine_service_fixture.h"
#include "log_capture.h"
#include "logic/container_log.h"
#include "logic/conversions/scalar_conversions.h"
#include "unary_calls.h"
#include "wire/install_instance_id.h"

namespace mirn::testing {
namespace {

using wire::testing::eventually;

// Adds ways to reach the engine behind the wire, so that a test can see when a subscription has
// taken hold and can plant a log without starting a container.
class EngineStreamMethodsTest : public EngineServiceTest {
 protected:
  ContainerServiceTestPeer peer() const { return ContainerServiceTestPeer(engine->containerService()); }
  // Gives the engine's own stream for an id, known or not. The tests use it to count subscribers,
  // not to read updates.
  std::shared_ptr<InstanceStateStream> stateStream(const std::string& id) {
    return runner.run(engine->containerService()->getStateStream(id));
  }
  // Reads the ports, overrides the first and writes the whole list back. Container port 8080
  // becomes host port 30080, as 8080 % 1000 is 80. The instance must have at least one port,
  // because front() of an empty list is undefined.
  void changePorts(const std::string& id) {
    auto ports = call(client().getPortConfiguration(id));
    ports.front().hostPort = 30000 + static_cast<int>(ports.front().containerPort % 1000);
    ports.front().isOverridden = true;
    call(client().setPortConfiguration(id, ports));
  }
};

// Every update of an install, and how its call ended.
struct InstallCall {
  // Kept in order of arrival, so back() is the last update before the call ended.
  std::vector<v1::InstallInstanceUpdate> updates;
  grpc::Status status;
};

// Blocks until the server ends the call: Read turns false when no message is left, and Finish then
// gives the status. The updates are kept even when the status is an error.
InstallCall install(Stub& stub, const v1::InstallInstanceRequest& request) {
  grpc::ClientContext context;
  const auto reader = stub.InstallInstance(&context, request);
  InstallCall result;
  for (v1::InstallInstanceUpdate update; reader->Read(&update);) result.updates.push_back(update);
  result.status = reader->Finish();
  return result;
}

v1::InstallInstanceRequest pairInstall(const std::string& name) {
  v1::InstallInstanceRequest request;
  request.set_template_id("pair");
  request.set_name(name);
  return request;
}

// The cancel has to come first: Finish waits for the final status, and a stream that stays open
// would keep it waiting forever.
template <class Reader>
grpc::Status finishCancelled(grpc::ClientContext& context, Reader& reader) {
  context.TryCancel();
  return reader.Finish();
}

v1::StreamLogsRequest logsOf(const std::string& instance, const std::string& container) {
  v1::StreamLogsRequest request;
  request.set_instance_id(instance);
  request.set_container_name(container);
  return request;
}

// Covers both ways to have no log: an instance that does not exist, and one that exists but was
// never started. Both give the same status and text, and neither may leave an error in the
// engine's log.
TEST_F(EngineStreamMethodsTest, StreamLogsWithoutALogIsNotFoundWithoutAnErrorLine) {
  createPair("i1");
  const LogCapture log;
  for (const auto& [instance, container] : {std::pair{"nobody", "web"}, std::pair{"i1", "web"}}) {
    grpc::ClientContext context;
    const v1::StreamLogsRequest request = logsOf(instance, container);
    const auto reader = stub->StreamLogs(&context, request);
    v1::LogEntry entry;
    EXPECT_FALSE(reader->Read(&entry));
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Container log not found");
  }
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: StreamLogs request: i1/web"));
  EXPECT_EQ(log.contents().find("error"), std::string::npos) << log.contents();
}

TEST_F(EngineStreamMethodsTest, StreamLogsSendsOnlyLinesAppendedAfterTheSubscriptionStampedWhenForwarded) {
  createPair("i1");
  const auto containerLog = std::make_shared<ContainerLog>("i1", "web");
  peer().seedLog("i1", "web", containerLog);
  // Appended while nobody follows. If the call replayed stored lines, this one would be read first
  // and the check for "after" would fail.
  runner.run(containerLog->append("before"));

  grpc::ClientContext context;
  const v1::StreamLogsRequest request = logsOf("i1", "web");
  const auto reader = stub->StreamLogs(&context, request);
  // StreamLogs returns to the caller before the server has necessarily subscribed. Without this
  // wait "after" could be appended too early and the Read below would block.
  ASSERT_TRUE(eventually([&] { return containerLog->subscriberCount() == 1; }));
  runner.run(containerLog->append("after"));
  v1::LogEntry entry;
  ASSERT_TRUE(reader->Read(&entry));
  EXPECT_EQ(entry.line(), "after");
  // The manual clock does not move in this test, so the stamp must equal its present time exactly.
  EXPECT_EQ(entry.timestamp(), toProtoTime(clocks->wallNow()));
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
  // The log forgets the subscriber that went away.
  EXPECT_TRUE(eventually([&] { return containerLog->subscriberCount() == 0; }));
}

// Reads every line of a StreamLogs call on a thread of its own until the call
// ends; cancels the call and waits for the thread when it goes.
class LineReader {
 public:
  // The thread starts inside the initialiser list and uses the call, the lines and the count at
  // once. That works because members are initialised in the order of their declaration and thread_
  // is declared last; moving it up would let the thread touch members not yet built.
  explicit LineReader(Stub& stub, const v1::StreamLogsRequest& request)
      : call_(stub.StreamLogs(&context_, request)), thread_([this] {
          for (v1::LogEntry entry; call_->Read(&entry);) {
            lines_.push_back(entry.line());
            // Raised after the line is stored, so a count of n means that n lines are in the
            // vector.
            ++count_;
          }
        }) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { stop(); }

  // May be called while the thread reads, as the count is atomic. The lines themselves are not
  // guarded and are handed out only by stop(), after the join.
  std::size_t count() const { return count_; }
  // Every line read; the reading has ended.
  const std::vector<std::string>& stop() {
    // Cancelling releases a Read that is waiting for a line, without which the join could hang.
    // Lines not yet read may be lost, so a test first waits for the count it expects. A second
    // call, such as the destructor's, finds the thread joined and does no harm.
    context_.TryCancel();
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<v1::LogEntry>> call_;
  std::vector<std::string> lines_;
  std::atomic<std::size_t> count_{0};
  std::thread thread_;
};

// A follower that reads nothing ends once it falls behind, with one log line;
// the container's lines keep reaching the follower that reads, every one.
TEST_F(EngineStreamMethodsTest, AFollowerThatNeverReadsIsEndedWhileAnotherGetsEveryLine) {
  createPair("i1");
  const auto containerLog = std::make_shared<ContainerLog>("i1", "web");
  peer().seedLog("i1", "web", containerLog);
  const LogCapture log;
  const v1::StreamLogsRequest request = logsOf("i1", "web");
  grpc::ClientContext stalledContext;
  const auto stalled = stub->StreamLogs(&stalledContext, request);
  // The stalled follower is counted before the reader is opened, so the step from 1 to 2 can only
  // be the reader.
  ASSERT_TRUE(eventually([&] { return containerLog->subscriberCount() == 1; }));
  LineReader reader(*stub, request);
  ASSERT_TRUE(eventually([&] { return containerLog->subscriberCount() == 2; }));

  // Batches of about 1 MiB, each read whole by the reading follower before
  // the next one, until the stalled follower has been let go: far past its
  // bound and what the transport holds for it.
  std::vector<std::string> sent;
  // The cap keeps the test finite if the stalled follower is never dropped: 64 batches of 1024
  // lines of 1000 bytes are 65,536,000 bytes. Normally the loop ends when the count falls below 2.
  for (int batch = 0; batch < 64 && containerLog->subscriberCount() == 2; ++batch) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1024; ++i) {
      std::string line = "line " + std::to_string(sent.size() + lines.size()) + " ";
      line.resize(1000, 'x');
      lines.push_back(std::move(line));
    }
    // Copied before the batch is moved into the log, since the vector cannot be relied on after
    // the move.
    sent.insert(sent.end(), lines.begin(), lines.end());
    runner.run(containerLog->appendLines(std::move(lines)));
    // Keeps the reading follower from falling behind as well: it has caught up completely before
    // another batch is added.
    ASSERT_TRUE(eventually([&] { return reader.count() == sent.size(); })) << reader.count() << " of " << sent.size();
  }
  ASSERT_EQ(containerLog->subscriberCount(), 1u);
  // Each line holds 1000 bytes of text, so more lines than the bound divided by 1000 means that
  // more bytes were sent than a follower may lag.
  EXPECT_GT(sent.size(), ContainerLog::kMaxFollowerLagBytes / 1000);

  // Reading at last, the stalled follower gets what the transport held for
  // it, the first lines in order, then the end.
  std::vector<std::string> stalledLines;
  for (v1::LogEntry entry; stalled->Read(&entry);) stalledLines.push_back(entry.line());
  const grpc::Status status = stalled->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "Log follower fell behind; follow again");
  // Shows that lines were really withheld. It also guards the comparison below, which would run
  // past the end of sent if the stalled follower had more lines.
  ASSERT_LT(stalledLines.size(), sent.size());
  EXPECT_TRUE(std::equal(stalledLines.begin(), stalledLines.end(), sent.begin()));

  // One more line after the other follower was dropped shows that the reader's subscription
  // outlived it.
  runner.run(containerLog->append("after"));
  sent.push_back("after");
  ASSERT_TRUE(eventually([&] { return reader.count() == sent.size(); }));
  EXPECT_EQ(reader.stop(), sent);
  const std::string ended = "A follower of the log i1/web fell behind; its stream was ended";
  const std::string logged = log.contents();
  EXPECT_NE(logged.find(ended), std::string::npos) << logged;
  // The first and the last occurrence are the same, so the line was logged exactly once.
  EXPECT_EQ(logged.find(ended), logged.rfind(ended)) << logged;
}

// A follower of a container's log whose container can write to it no more
// gets every line written before, then the end of its call, with OK: when the
// container's output ends, when a new boot has a log of its own, when the
// instance is removed; and a follow of a log that has already ended ends at
// once.
TEST_F(EngineStreamMethodsTest, StreamLogsEndsWithOkOnceTheLogCanGrowNoMore) {
  struct Case {
    std::string name;
    // Ends the growth of the log of <id>/web.
    std::function<void(const std::string& id)> end;
    // Whether the follow begins after the end.
    bool followAfterEnd = false;
    // What the follower gets after the line "before".
    std::vector<std::string> lines;
  };
  // The container's output, as the runtime hands it to the engine.
  auto output = [this](const std::string& id) {
    // Looked up on every call, so after a restart it gives the process of the boot that is then
    // current.
    return fakeRuntime->containerRecord(id + "-web")->configuration.process;
  };
  auto closeOutput = [output](const std::string& id) {
    output(id).stdoutWriter->close();
    output(id).stderrWriter->close();
  };
  const std::vector<Case> cases = {
      {"the output ends",
       [&](const std::string& id) {
         // Two lines, the second without a newline. It must still be delivered once the output
         // closes, as the expected lines "last" and "unterminated" show.
         const std::string last = "last\nunterminated";
         output(id).stdoutWriter->write(std::as_bytes(std::span(last)));
         closeOutput(id);
       },
       false,
       {"last", "unterminated"}},
      {"a new boot",
       [&](const std::string& id) {
         call(client().stopInstance(id));
         call(client().startInstance(id));
       }},
      {"the removal", [&](const std::string& id) { call(client().removeInstance(id, true)); }},
      {"a follow of an ended log", closeOutput, true},
  };
  // Each case gets an instance of its own, i0 to i3 by its position in the list, so that an ended
  // log or a removal cannot affect the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "i" + std::to_string(&c - cases.data());
    createPair(id);
    call(client().startInstance(id));
    const std::shared_ptr<ContainerLog> log = runner.run(engine->containerService()->getContainerLog(id, "web"));
    ASSERT_TRUE(log);
    // A second subscriber inside the process. Receiving "before" from it proves that the line has
    // passed through the log before the call under test subscribes, so that the line cannot turn
    // up among the call's results.
    auto watcher = runner.run(log->subscribe());
    const std::string before = "before\n";
    output(id).stdoutWriter->write(std::as_bytes(std::span(before)));
    ASSERT_EQ(runner.run(watcher.next()), "before");

    grpc::ClientContext context;
    // Far beyond the end, so a follow that never ends fails the case.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    const v1::StreamLogsRequest request = logsOf(id, "web");
    std::unique_ptr<grpc::ClientReader<v1::LogEntry>> reader;
    if (!c.followAfterEnd) {
      reader = stub->StreamLogs(&context, request);
      // The watcher is one subscriber and the call is the other. Ending the log before both are
      // counted would turn this into the case of a follow that begins after the end.
      ASSERT_TRUE(eventually([&] { return log->subscriberCount() == 2; }));
    }
    c.end(id);
    if (c.followAfterEnd) {
      // The watcher's end tells that the log has ended.
      auto drained = asio::co_spawn(runner.context(), drainStream(watcher), asio::use_future);
      // If the log does not end in time, the failure is recorded and the watcher cancelled, so
      // that the drain can finish and get() below does not block the whole run.
      if (drained.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the log did not end";
        watcher.cancel();
      }
      drained.get();
      reader = stub->StreamLogs(&context, request);
    }
    std::vector<std::string> lines;
    for (v1::LogEntry entry; reader->Read(&entry);) lines.push_back(entry.line());
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    // Empty for the cases that name no lines: there the call must end with OK and deliver nothing.
    EXPECT_EQ(lines, c.lines);
  }
}

// The output of the boot before may end after a new boot began: it ends only
// its own log, which takes no more lines, and the new boot's follower goes
// on.
TEST_F(EngineStreamMethodsTest, TheEndOfTheBootBeforesOutputLeavesTheNewBootsFollowerAlone) {
  createPair("i1");
  call(client().startInstance("i1"));
  // Copied while the first boot is current, because the record looked up after the restart belongs
  // to the new boot. The copy keeps the old writers within reach.
  const runtime::ContainerProcess before = fakeRuntime->containerRecord("i1-web")->configuration.process;
  call(client().stopInstance("i1"));
  call(client().startInstance("i1"));
  const std::shared_ptr<ContainerLog> log = runner.run(engine->containerService()->getContainerLog("i1", "web"));
  ASSERT_TRUE(log);
  grpc::ClientContext context;
  const v1::StreamLogsRequest request = logsOf("i1", "web");
  const auto reader = stub->StreamLogs(&context, request);
  ASSERT_TRUE(eventually([&] { return log->subscriberCount() == 1; }));

  const std::string old = "old\n";
  // The old line is written and both old outputs are closed before the new boot writes. If the old
  // process still fed the new log, the follower could read "old" or lose its stream.
  before.stdoutWriter->write(std::as_bytes(std::span(old)));
  before.stdoutWriter->close();
  before.stderrWriter->close();
  const std::string current = "new\n";
  fakeRuntime->containerRecord("i1-web")->configuration.process.stdoutWriter->write(std::as_bytes(std::span(current)));
  v1::LogEntry entry;
  ASSERT_TRUE(reader->Read(&entry));
  EXPECT_EQ(entry.line(), "new");
  EXPECT_EQ(log->subscriberCount(), 1u);
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
  // The stored log is checked too: the old line was not just kept from the follower but never
  // entered the new boot's log.
  EXPECT_EQ(call(client().getLogs("i1", "web", 0)), "new");
}

TEST_F(EngineStreamMethodsTest, StreamInstanceStateSendsUpdatesAfterTheSubscriptionWithPresenceOnTheWire) {
  createPair("i1");
  grpc::ClientContext context;
  v1::StreamInstanceStateRequest request;
  request.set_instance_id("i1");
  const auto reader = stub->StreamInstanceState(&context, request);
  const auto stream = stateStream("i1");
  ASSERT_TRUE(eventually([&] { return stream->subscriberCount() == 1; }));
  call(client().setAutoStart("i1", true));
  v1::InstanceStateUpdate update;
  ASSERT_TRUE(reader->Read(&update));
  EXPECT_EQ(update.event_type(), "autostart_changed");
  // The presence checks tell a field that was sent from one that merely reads as its default.
  ASSERT_TRUE(update.has_instance());
  EXPECT_EQ(update.instance().id(), "i1");
  EXPECT_TRUE(update.instance().auto_start());
  ASSERT_TRUE(update.has_message());
  EXPECT_EQ(update.message(), "AutoStart set to true");
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
}

// An unknown id is not an error here: the call subscribes and waits. The changes made to i1 show
// that updates are kept apart by id, and the unchanged subscriber count that the call is still
// open.
TEST_F(EngineStreamMethodsTest, StreamInstanceStateOfAnUnknownIdStaysOpenAndSendsNothing) {
  const LogCapture log;
  grpc::ClientContext context;
  v1::StreamInstanceStateRequest request;
  request.set_instance_id("nobody");
  const auto reader = stub->StreamInstanceState(&context, request);
  const auto stream = stateStream("nobody");
  ASSERT_TRUE(eventually([&] { return stream->subscriberCount() == 1; }));
  // Changes of other instances do not reach it.
  createPair("i1");
  call(client().setAutoStart("i1", true));
  EXPECT_EQ(stream->subscriberCount(), 1u);
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
  v1::InstanceStateUpdate update;
  EXPECT_FALSE(reader->Read(&update));
  EXPECT_TRUE(log.waitFor("StreamInstanceState request: nobody"));
}

// Needs no wait for the subscription, since the initial list is itself the first message. Reading
// it shows that the stream is running before the first instance is made.
TEST_F(EngineStreamMethodsTest, StreamAllInstancesStateSendsTheInitialListThenEveryChangeAsAnUpdate) {
  const LogCapture log;
  grpc::ClientContext context;
  const auto reader = stub->StreamAllInstancesState(&context, v1::StreamAllInstancesStateRequest());
  v1::AllInstancesStateUpdate update;
  ASSERT_TRUE(reader->Read(&update));
  EXPECT_EQ(update.event_type(), "initial_state");
  EXPECT_EQ(update.instances_size(), 0);
  EXPECT_FALSE(update.has_changed_instance_id());

  createPair("i1");
  ASSERT_TRUE(reader->Read(&update));
  EXPECT_EQ(update.event_type(), "instance_updated");
  ASSERT_EQ(update.instances_size(), 1);
  EXPECT_EQ(update.instances(0).id(), "i1");
  EXPECT_FALSE(update.has_changed_instance_id());
  // Taken before the order is set. Creating the instance may leave several updates queued, so the
  // loop below reads on until it meets the version one higher, which belongs to the new order.
  const std::uint64_t version = peer().orderVersion();
  call(client().setInstanceOrder({"i1"}));
  // Every later message reads as an update, whatever it was about.
  do {
    ASSERT_TRUE(reader->Read(&update));
    EXPECT_EQ(update.event_type(), "instance_updated");
    EXPECT_FALSE(update.has_changed_instance_id());
  } while (update.order_version() != version + 1);
  EXPECT_EQ(std::vector<std::string>(update.instance_order().begin(), update.instance_order().end()),
            std::vector<std::string>{"i1"});
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(log.waitFor("StreamAllInstancesState request - global subscription started"));
}

TEST_F(EngineStreamMethodsTest, StreamConfigurationChangesDeliversOnlyItsInstancesEventsAndLogsNoRequest) {
  createPair("i1");
  createPair("i2");
  const LogCapture log;
  grpc::ClientContext context;
  v1::StreamConfigurationChangesRequest request;
  request.set_instance_id("i1");
  const auto reader = stub->StreamConfigurationChanges(&context, request);
  // This stream is taken without an id, so the events of both instances pass through it and the
  // choice by instance falls to the call under test.
  const auto changes = peer().configurationChangeStream();
  ASSERT_TRUE(eventually([&] { return changes->subscriberCount() == 1; }));

  // The other instance changes first. Were its event let through, it would be the first one read
  // and fail the id check.
  changePorts("i2");
  changePorts("i1");
  auto variables = call(client().getEnvConfiguration("i1"));
  variables.front().value = "changed";
  variables.front().isOverridden = true;
  call(client().setEnvConfiguration("i1", variables));
  auto resources = call(client().getResourceConfiguration("i1"));
  resources.front().memoryMB = 256;
  resources.front().isOverridden = true;
  call(client().setResourceConfiguration("i1", resources));

  std::vector<std::string> types;
  // The size is tested before Read, so the loop stops after the third event and does not block
  // waiting for a fourth.
  for (v1::ConfigurationChangeEvent event; types.size() < 3 && reader->Read(&event);) {
    EXPECT_EQ(event.instance_id(), "i1");
    types.push_back(event.configuration_type());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ports", "environment_variables", "resources"}));
  EXPECT_EQ(finishCancelled(context, *reader).error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(log.contents().find("StreamConfigurationChanges"), std::string::npos) << log.contents();
}

TEST_F(EngineStreamMethodsTest, InstallEndsWithOkAfterItsCompletedUpdateAndTakesAnIdOfSixteenBytes) {
  const LogCapture log;
  const Uuid id = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
  v1::InstallInstanceRequest request = pairInstall("Mine");
  wire::setInstallInstanceId(request, id);
  const InstallCall result = install(*stub, request);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_FALSE(result.updates.empty());
  // The identifier chosen by the caller has to appear in every update, not just in the last, and
  // in its text form.
  for (const auto& update : result.updates) EXPECT_EQ(update.instance_id(), id.text());
  EXPECT_EQ(result.updates.back().phase(), v1::INSTALL_PHASE_COMPLETED);
  EXPECT_TRUE(result.updates.back().has_instance());
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: "
                          "InstallInstance request: Mine (template: pair)"));
  const auto instances = call(client().listInstances());
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances.front().id, id.text());
}

TEST_F(EngineStreamMethodsTest, InstallWithoutAnIdGetsAFreshOne) {
  const InstallCall result = install(*stub, pairInstall("Fresh"));
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_FALSE(result.updates.empty());
  // The caller cannot know the identifier beforehand, so the test asks only that it parses as a
  // Uuid.
  EXPECT_TRUE(Uuid::parse(result.updates.front().instance_id()).has_value()) << result.updates.front().instance_id();
  EXPECT_EQ(result.updates.back().phase(), v1::INSTALL_PHASE_COMPLETED);
}

// The identifier error passes on unconverted, before any update.
TEST_F(EngineStreamMethodsTest, InstallWithAnIdOfAnotherLengthFailsAsUnknownBeforeAnyUpdate) {
  // The lengths just below and just above the valid sixteen bytes, so neither a short nor a long
  // identifier is padded or cut to fit.
  for (const std::size_t length : {std::size_t{15}, std::size_t{17}}) {
    SCOPED_TRACE(length);
    v1::InstallInstanceRequest request = pairInstall("Odd");
    request.set_instance_id(std::string(length, 'x'));
    const LogCapture log;
    const InstallCall result = install(*stub, request);
    EXPECT_TRUE(result.updates.empty());
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(result.status.error_message(), "Service method threw an unknown error.");
    EXPECT_EQ(log.contents().find("error"), std::string::npos) << log.contents();
  }
  EXPECT_TRUE(call(client().listInstances()).empty());
}

// A host port beyond 65535 fails the install as one failed update; the call
// itself ends well.
TEST_F(EngineStreamMethodsTest, InstallWithAHostPortOutOfRangeEndsWithOneFailedUpdateAndOk) {
  v1::InstallInstanceRequest request = pairInstall("Ports");
  (*request.mutable_port_overrides())["web/8080/tcp"] = 70000;
  const InstallCall result = install(*stub, request);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  // The failed update is the only one: no progress is reported before it, and the list checked
  // below stays empty.
  ASSERT_EQ(result.updates.size(), 1u);
  EXPECT_EQ(result.updates.front().phase(), v1::INSTALL_PHASE_FAILED);
  EXPECT_FALSE(result.updates.front().message().empty());
  EXPECT_TRUE(call(client().listInstances()).empty());
}

TEST_F(EngineStreamMethodsTest, StreamStatisticsOfAnInstanceThatDoesNotRunEndsWithOkAfterAtMostOneMessage) {
  createPair("i1");
  const LogCapture log;
  // One id exists but was never started, the other does not exist; both must end the same way.
  for (const char* id : {"i1", "nobody"}) {
    SCOPED_TRACE(id);
    grpc::ClientContext context;
    v1::StreamStatisticsRequest request;
    request.set_instance_id(id);
    const auto reader = stub->StreamStatistics(&context, request);
    int messages = 0;
    // Nothing cancels this call, so the loop can end only when the stream itself does. Either no
    // message or a single one is accepted.
    for (v1::InstanceResourceMetrics metrics; reader->Read(&metrics);) ++messages;
    EXPECT_LE(messages, 1);
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_TRUE(log.waitFor(std::string("StreamStatistics request for: ") + id));
  }
}

// A client that cancels ends its call at once; a later broadcast reaches the
// other subscriber only.
TEST_F(EngineStreamMethodsTest, ACancelledStreamEndsAndLeavesTheOtherSubscribersUndisturbed) {
  createPair("i1");
  const auto stream = stateStream("i1");
  v1::StreamInstanceStateRequest request;
  request.set_instance_id("i1");
  grpc::ClientContext leaving;
  const auto leaver = stub->StreamInstanceState(&leaving, request);
  grpc::ClientContext staying;
  const auto stayer = stub->StreamInstanceState(&staying, request);
  ASSERT_TRUE(eventually([&] { return stream->subscriberCount() == 2; }));

  EXPECT_EQ(finishCancelled(leaving, *leaver).error_code(), grpc::StatusCode::CANCELLED);
  // The rename has to wait until the engine has dropped the leaver. Otherwise the broadcast could
  // still find two subscribers and the test would not show what a later one does.
  ASSERT_TRUE(eventually([&] { return stream->subscriberCount() == 1; }));
  call(client().renameInstance("i1", "Still here"));
  v1::InstanceStateUpdate update;
  ASSERT_TRUE(stayer->Read(&update));
  EXPECT_EQ(update.instance().name(), "Still here");
  EXPECT_EQ(finishCancelled(staying, *stayer).error_code(), grpc::StatusCode::CANCELLED);
}

}  // namespace
}  // namespace mirn::testing
