/*
 * Calls the unary methods of the engine's gRPC service, and one catalog method, on the engine the
 * fixture sets up, and checks answers, statuses and log lines. There are two ways in: client()
 * with call() gives values as the engine client decodes them, while unary() on the stub keeps the
 * raw status and message that the failure tests compare. Where a reply should mirror the engine's
 * state, the expected value comes from the container service itself, asked in process through
 * runner.run. A LogCapture has to exist before the call whose line it is to find, so its place
 * among the first statements of a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "container_service_test_peer.h"
#include "engine_service_fixture.h"
#include "log_capture.h"
#include "logic/container_log.h"
#include "runtime/testing/fake_images.h"
#include "unary_calls.h"

namespace mirn::testing {
namespace {

// Variables as the wire carries them: without category, format and group.
std::vector<ResolvedEnvironmentVariable> asSent(std::vector<ResolvedEnvironmentVariable> variables) {
  // The vector is taken by value, so the caller's variables keep the three fields; only the
  // returned copy loses them.
  for (ResolvedEnvironmentVariable& variable : variables) {
    variable.category.reset();
    variable.format.reset();
    variable.group.reset();
  }
  return variables;
}

// The pair is created but not started, so the count of 0 shows that Ping counts running instances
// and not existing ones.
TEST_F(EngineServiceTest, PingAnswersTheVersionAndNoRunningInstanceAtFirst) {
  const LogCapture log;
  createPair("a");
  const auto answer = unary(*stub, &Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  EXPECT_EQ(answer.response.version(), "1.0.0");
  EXPECT_EQ(answer.response.running_instances(), 0);
  EXPECT_TRUE(log.waitFor("debug software.quorvantic.Mirn.ContainerEngine/EngineService: Ping request received"));
}

// Success of each instance-manager method over one instance: its request
// line, and its values as the engine client reads them.
TEST_F(EngineServiceTest, InstanceManagerMethodsAnswerTheirResultsAndLogTheirRequests) {
  struct Row {
    // Searched for as a part of the captured log, so a row may leave out the level and logger name
    // where they add nothing.
    std::string requestLine;
    // Returns void, which lets the callables use ASSERT_ macros. Such an assertion leaves only its
    // own callable, and the loop goes on with the next row.
    std::function<void()> callAndCheck;
  };
  const LogCapture log;
  // Creating the instance writes the request line that the first row looks for, so the capture
  // above has to be there already. That row makes no call of its own and only checks the answer
  // kept here.
  const AppInstance created = createPair("i1");
  // The rows work on the same instance and run from top to bottom, so their order counts.
  // RestoreAllNotices, for example, follows DismissNotice: the set then holds "n1", and the empty
  // set in the answer shows that something was taken out.
  const std::vector<Row> rows{
      {"info software.quorvantic.Mirn.ContainerEngine/EngineService: CreateInstance request: Pair i1",
       [&] {
         EXPECT_EQ(created.id, "i1");
         EXPECT_EQ(created.templateId, "pair");
         EXPECT_EQ(created.templateVersion, "1.10");
         EXPECT_EQ(created.state, InstanceState::stopped);
         EXPECT_EQ(created.dataPath, dataPath("i1").string());
       }},
      {"SetAutoStart request: i1, autoStart: true",
       [&] { EXPECT_TRUE(call(client().setAutoStart("i1", true)).autoStart); }},
      {"RenameInstance request: i1, newName: Renamed",
       [&] { EXPECT_EQ(call(client().renameInstance("i1", "Renamed")).name, "Renamed"); }},
      {"DismissNotice request: i1, noticeId: n1",
       [&] { EXPECT_EQ(call(client().dismissNotice("i1", "n1")).dismissedNoticeIds, std::set<std::string>{"n1"}); }},
      {"RestoreAllNotices request: i1",
       [&] { EXPECT_TRUE(call(client().restoreAllNotices("i1")).dismissedNoticeIds.empty()); }},
      {"GetPortConfiguration request: i1",
       [&] {
         const auto ports = call(client().getPortConfiguration("i1"));
         // The same question put to the service without the wire in between: a field lost or
         // altered in the conversion to or from the message makes the two lists differ.
         EXPECT_EQ(ports, runner.run(engine->containerService()->getPortConfiguration("i1")));
         EXPECT_EQ(ports.size(), 2u);
       }},
      {"SetPortConfiguration request: i1",
       [&] {
         // A change starts from the full current list, alters one entry and sends everything back,
         // so the other port goes along with the values it already had.
         auto ports = call(client().getPortConfiguration("i1"));
         const auto web = std::find_if(ports.begin(), ports.end(), [](const auto& p) { return p.containerName == "web"; });
         // Guards the writes through the iterator below, which must not happen on end().
         ASSERT_NE(web, ports.end());
         web->hostPort = 28081;
         web->isOverridden = true;
         const PortConfigurationResult result = call(client().setPortConfiguration("i1", ports));
         // Nothing in this test starts i1, so there is no running container that a new port would
         // have to wait for.
         EXPECT_FALSE(result.restartRequired);
         EXPECT_EQ(result.ports, runner.run(engine->containerService()->getPortConfiguration("i1")));
         // The comparison above would also hold if the change had been dropped on both sides. This
         // one shows that the new host port arrived, marked as overridden.
         EXPECT_TRUE(std::any_of(result.ports.begin(), result.ports.end(),
                                 [](const auto& p) { return p.hostPort == 28081 && p.isOverridden; }));
       }},
      {"GetEnvConfiguration request: i1",
       [&] {
         // The direct answer still has category, format and group, which the message does not
         // carry, so asSent clears them first. Compared without it, variables that have any of
         // these set would differ although the reply is right.
         EXPECT_EQ(call(client().getEnvConfiguration("i1")),
                   asSent(runner.run(engine->containerService()->getEnvConfiguration("i1"))));
       }},
      {"SetEnvConfiguration request: i1",
       [&] {
         auto variables = call(client().getEnvConfiguration("i1"));
         const auto mode =
             std::find_if(variables.begin(), variables.end(), [](const auto& v) { return v.name == "MODE"; });
         ASSERT_NE(mode, variables.end());
         // The value and its override mark are set together, as with the host port above.
         mode->value = "debug";
         mode->isOverridden = true;
         const EnvConfigurationResult result = call(client().setEnvConfiguration("i1", variables));
         EXPECT_FALSE(result.restartRequired);
         EXPECT_EQ(result.variables, asSent(runner.run(engine->containerService()->getEnvConfiguration("i1"))));
         // Looks for the new value itself, since equality with the service's own answer does not
         // prove that anything changed.
         EXPECT_TRUE(std::any_of(result.variables.begin(), result.variables.end(),
                                 [](const auto& v) { return v.name == "MODE" && v.value == "debug"; }));
       }},
      {"GetResourceConfiguration request: i1",
       [&] {
         EXPECT_EQ(call(client().getResourceConfiguration("i1")),
                   runner.run(engine->containerService()->getResourceConfiguration("i1")));
       }},
      {"SetResourceConfiguration request: i1",
       [&] {
         auto resources = call(client().getResourceConfiguration("i1"));
         // front() on an empty vector is undefined, so an empty answer ends the row here.
         ASSERT_FALSE(resources.empty());
         resources.front().memoryMB = 512;
         resources.front().isOverridden = true;
         const ResourceConfigurationResult result = call(client().setResourceConfiguration("i1", resources));
         EXPECT_EQ(result.resources, runner.run(engine->containerService()->getResourceConfiguration("i1")));
         // Relies on the answer keeping the entries in the order they were sent: the entry changed
         // was the first one, and it is looked up as the first again.
         EXPECT_EQ(result.resources.front().memoryMB, 512);
       }},
      {"debug software.quorvantic.Mirn.ContainerEngine/EngineService: GetLogs request: i1/web",
       [&] { EXPECT_EQ(call(client().getLogs("i1", "web", 10)), "No logs available for container: web"); }},
      {"SetInstanceOrder request: 1 IDs",
       [&] {
         // Read directly before the call, so the step of exactly one belongs to this request and
         // not to the creation or an earlier row.
         const std::uint64_t before = ContainerServiceTestPeer(engine->containerService()).orderVersion();
         const InstanceOrderResult result = call(client().setInstanceOrder({"i1"}));
         EXPECT_EQ(result.order, std::vector<std::string>{"i1"});
         EXPECT_EQ(result.orderVersion, before + 1);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.requestLine);
    // The call comes first and the search second, because the line is written while the request is
    // handled.
    row.callAndCheck();
    EXPECT_TRUE(log.waitFor(row.requestLine));
  }
  // " failed: " is the part that the error lines of this service have in common, as in
  // "StopInstance failed: Instance not found: nobody". Its absence from the whole capture covers
  // all rows at once, and the log is printed if one slipped in.
  EXPECT_FALSE(contains(log.contents(), " failed: ")) << log.contents();
}

// Writes a log file larger than one reply may be and hands it to the service through the peer,
// with no instance or container behind it. The checks then close in on the answer from several
// sides: not over the limit, hardly under it, ending with the newest line, and an unbroken tail of
// the file.
TEST_F(EngineServiceTest, GetLogsOfALargeLogAnswersTheNewestLinesThatFitOneReply) {
  // About 6 MiB of lines, more than a client takes in one message.
  std::string content;
  std::string last;
  for (int number = 1; number <= 60000; ++number) {
    // With its line break a line takes 97 to 101 bytes, depending on the digits of its number. All
    // 60000 together make 6,048,894 bytes.
    last = "line " + std::to_string(number) + std::string(90, '.');
    content += last + "\n";
  }
  // An ofstream creates the file but not the folders above it; without them the write would fail
  // silently.
  std::filesystem::create_directories(ContainerLog::logsDirectory("i1"));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anything reads the file.
  std::ofstream(ContainerLog::logsDirectory("i1") / "web.log", std::ios::binary) << content;
  // The service gets a log object for the same two names that the path was built from, so a
  // GetLogs for i1/web finds the file just written.
  ContainerServiceTestPeer(engine->containerService()).seedLog("i1", "web", std::make_shared<ContainerLog>("i1", "web"));

  // A line count of 0 does not mean an empty answer: the reply is then bounded by the byte limit
  // alone, as the next two checks show.
  const std::string logs = call(client().getLogs("i1", "web", 0));
  EXPECT_LE(logs.size(), ContainerLog::kMaxReadBytes);
  // The answer may fall short of the limit by less than two lines, here 200 bytes. That leaves
  // room for the one older line that no longer fitted, but not for an answer cut much too early.
  EXPECT_GT(logs.size(), ContainerLog::kMaxReadBytes - 2 * last.size());
  // The line break in front shows that the newest line is there whole and on a line of its own.
  // The reply itself ends without one.
  EXPECT_TRUE(logs.ends_with("\n" + last));
  // Adding back the final line break must give the exact end of the file, so no line is missing,
  // repeated or out of order within the reply.
  EXPECT_TRUE(content.ends_with(logs + "\n"));
}

// One row per instance-manager method that fails for an id no instance has:
// INTERNAL with the method's prefix and the description, and the error line.
TEST_F(EngineServiceTest, AFailedInstanceManagerOperationIsInternalWithThePrefixAndLogged) {
  struct Row {
    // Stands in the error line as "<method> failed: " and names the row in the trace.
    std::string method;
    std::string requestLine;
    // Opens the status message only. The log line has the method name in its place.
    std::string prefix;
    // byInstanceId builds this callable from a stub method: it sends a request with the given id
    // and returns the status. Where a request has further fields that matter, the row passes a
    // lambda that fills them in.
    std::function<grpc::Status(Stub&, const std::string& id)> call;
  };
  // Fields a row leaves alone go out with their protobuf defaults, hence "removeData: false" for
  // RemoveInstance. The three Set...Configuration rows send empty lists in the same way, and the
  // unknown id is what they are refused for.
  const std::vector<Row> rows{
      {"StartInstance", "StartInstance request: nobody", "Failed to start instance: ",
       byInstanceId<v1::StartInstanceRequest>(&Stub::StartInstance)},
      {"StopInstance", "StopInstance request: nobody", "Failed to stop instance: ",
       byInstanceId<v1::StopInstanceRequest>(&Stub::StopInstance)},
      {"RemoveInstance", "RemoveInstance request: nobody, removeData: false", "Failed to remove instance: ",
       byInstanceId<v1::RemoveInstanceRequest>(&Stub::RemoveInstance)},
      {"SetAutoStart", "SetAutoStart request: nobody, autoStart: true", "Failed to set auto-start: ",
       byInstanceId<v1::SetAutoStartRequest>(&Stub::SetAutoStart,
                                             [](v1::SetAutoStartRequest& r) { r.set_auto_start(true); })},
      {"RenameInstance", "RenameInstance request: nobody, newName: N", "Failed to rename instance: ",
       byInstanceId<v1::RenameInstanceRequest>(&Stub::RenameInstance,
                                               [](v1::RenameInstanceRequest& r) { r.set_new_name("N"); })},
      {"DismissNotice", "DismissNotice request: nobody, noticeId: n1", "Failed to dismiss notice: ",
       byInstanceId<v1::DismissNoticeRequest>(&Stub::DismissNotice,
                                              [](v1::DismissNoticeRequest& r) { r.set_notice_id("n1"); })},
      {"RestoreAllNotices", "RestoreAllNotices request: nobody", "Failed to restore notices: ",
       byInstanceId<v1::RestoreAllNoticesRequest>(&Stub::RestoreAllNotices)},
      {"GetPortConfiguration", "GetPortConfiguration request: nobody", "Failed to get port configuration: ",
       byInstanceId<v1::GetPortConfigurationRequest>(&Stub::GetPortConfiguration)},
      {"SetPortConfiguration", "SetPortConfiguration request: nobody", "Failed to set port configuration: ",
       byInstanceId<v1::SetPortConfigurationRequest>(&Stub::SetPortConfiguration)},
      {"GetEnvConfiguration", "GetEnvConfiguration request: nobody", "Failed to get env configuration: ",
       byInstanceId<v1::GetEnvConfigurationRequest>(&Stub::GetEnvConfiguration)},
      {"SetEnvConfiguration", "SetEnvConfiguration request: nobody", "Failed to set env configuration: ",
       byInstanceId<v1::SetEnvConfigurationRequest>(&Stub::SetEnvConfiguration)},
      {"GetResourceConfiguration", "GetResourceConfiguration request: nobody",
       "Failed to get resource configuration: ",
       byInstanceId<v1::GetResourceConfigurationRequest>(&Stub::GetResourceConfiguration)},
      {"SetResourceConfiguration", "SetResourceConfiguration request: nobody",
       "Failed to set resource configuration: ",
       byInstanceId<v1::SetResourceConfigurationRequest>(&Stub::SetResourceConfiguration)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    // A new capture for each row, so that a line from an earlier method cannot satisfy the search
    // of a later one.
    const LogCapture log;
    const grpc::Status status = row.call(*stub, "nobody");
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    // For StopInstance this is "Failed to stop instance: Instance not found: nobody", while the
    // log has "StopInstance failed: Instance not found: nobody": one description with two
    // different openings.
    EXPECT_EQ(status.error_message(), row.prefix + "Instance not found: nobody");
    // The message is all a client gets; no further details travel with the status.
    EXPECT_TRUE(status.error_details().empty());
    EXPECT_TRUE(log.waitFor("error software.quorvantic.Mirn.ContainerEngine/EngineService: " + row.method +
                            " failed: Instance not found: nobody"));
    // Looked up without waiting: the request line is written before the operation runs, so it is
    // there once the failure line is.
    EXPECT_TRUE(contains(log.contents(), row.requestLine)) << log.contents();
  }
}

// Only the prefix is pinned here, not the description after it. The request line shows the display
// name "X", not the id "x", just as createPair("i1") is logged as "Pair i1".
TEST_F(EngineServiceTest, ACreateFromAnUnknownTemplateFailsWithTheCreatePrefix) {
  const LogCapture log;
  v1::CreateInstanceRequest request;
  request.set_template_id("missing");
  request.set_instance_id("x");
  request.set_name("X");
  const auto answer = unary(*stub, &Stub::CreateInstance, request);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(answer.status.error_message().starts_with("Failed to create instance: ")) << answer.status.error_message();
  EXPECT_TRUE(log.waitFor("CreateInstance failed: "));
  EXPECT_TRUE(contains(log.contents(), "CreateInstance request: X"));
}

TEST_F(EngineServiceTest, ListInstancesAnswersOldestFirstAndAnEmptyListWithoutInstances) {
  const LogCapture log;
  // Asked before any instance exists, which gives the empty case; the instances for the order
  // check are created afterwards.
  EXPECT_EQ(unary(*stub, &Stub::ListInstances, v1::ListInstancesRequest()).response.instances_size(), 0);
  EXPECT_TRUE(log.waitFor("ListInstances request"));
  createPair("b");
  // Moves the test's clock on between the creations, so the three instances get clearly different
  // ages. Created at one and the same time, they would have no oldest.
  clocks->advance(std::chrono::minutes(1));
  createPair("a");
  clocks->advance(std::chrono::minutes(1));
  createPair("c");
  std::vector<std::string> ids;
  for (const AppInstance& instance : call(client().listInstances())) ids.push_back(instance.id);
  // The ids were created as b, a, c so that the expected order differs from the alphabetical one
  // and a sort by id would fail.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(EngineServiceTest, AnEmptyInstanceOrderIsReconciledAndCountsTheVersionOn) {
  const LogCapture log;
  createPair("b");
  createPair("a");
  // Read after both creations, so that whatever they did to the version is already counted in.
  const std::uint64_t before = ContainerServiceTestPeer(engine->containerService()).orderVersion();
  const auto answer = unary(*stub, &Stub::SetInstanceOrder, v1::SetInstanceOrderRequest());
  ASSERT_TRUE(answer.status.ok()) << answer.status.error_message();
  // An order without ids is no error and does not empty the list: both instances come back, a
  // before b although b was created first.
  EXPECT_EQ(std::vector<std::string>(answer.response.instance_ids().begin(), answer.response.instance_ids().end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(answer.response.order_version(), before + 1);
  EXPECT_TRUE(log.waitFor("SetInstanceOrder request: 0 IDs"));
}

TEST_F(EngineServiceTest, ImageExistsAndCheckLocalNetworkNeverFail) {
  const LogCapture log;
  // Puts the image into the fake store directly, so the first answer does not depend on a pull.
  images->add(runtime::testing::makeRecord("busybox:1.35"));
  v1::ImageExistsRequest present;
  present.set_reference("busybox:1.35");
  EXPECT_TRUE(unary(*stub, &Stub::ImageExists, present).response.exists());
  v1::ImageExistsRequest absent;
  absent.set_reference("not a reference at all");
  const auto answer = unary(*stub, &Stub::ImageExists, absent);
  // An unfilled response reads as exists() == false too, so the false below counts as an answer
  // only once the status is OK. A text that cannot be an image reference is thus reported as
  // absent, not as an error.
  ASSERT_TRUE(answer.status.ok());
  EXPECT_FALSE(answer.response.exists());
  EXPECT_TRUE(log.waitFor("debug software.quorvantic.Mirn.ContainerEngine/EngineService: ImageExists request: busybox:1.35"));

  const auto network = unary(*stub, &Stub::CheckLocalNetwork, v1::CheckLocalNetworkRequest());
  ASSERT_TRUE(network.status.ok());
  // The field is false by default, so true must have been set by the service.
  EXPECT_TRUE(network.response.permission_granted());
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: CheckLocalNetwork request received"));
}

// A memory limit of 0 MB on an overridden entry refuses the whole change.
TEST_F(EngineServiceTest, AnOverriddenZeroMemoryLimitRefusesTheWholeResourceChange) {
  const LogCapture log;
  createPair("i1");
  // Taken through the same client call as the comparison at the end, so the two differ only if the
  // refused change left something behind.
  const auto before = call(client().getResourceConfiguration("i1"));
  v1::SetResourceConfigurationRequest request;
  request.set_instance_id("i1");
  // The request is built by hand with a single entry, so the limit of 0 is the one thing in it to
  // refuse. The override mark belongs to the case, since the rule concerns overridden entries.
  auto* entry = request.add_resources();
  entry->set_container_name("web");
  entry->set_memory_mb(0);
  entry->set_is_overridden(true);
  const auto answer = unary(*stub, &Stub::SetResourceConfiguration, request);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.status.error_message(),
            "Failed to set resource configuration: Invalid memory limit for container 'web': 0 MB");
  EXPECT_TRUE(log.waitFor("SetResourceConfiguration failed: Invalid memory limit for container 'web': 0 MB"));
  EXPECT_EQ(call(client().getResourceConfiguration("i1")), before);
}

// Command lines carry passwords: the request line names only the container.
TEST_F(EngineServiceTest, ExecLogsNoCommandAndFailsForAContainerThatDoesNotRun) {
  // Created before the capture begins, which keeps the creation's lines out of it. The instance is
  // never started, so its container web exists by name but does not run.
  createPair("i1");
  const LogCapture log;
  v1::ExecRequest request;
  request.set_instance_id("i1");
  request.set_container_name("web");
  for (const char* word : {"login", "--password", "s3cret-word"}) request.add_command(word);
  const auto answer = unary(*stub, &Stub::Exec, request);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.status.error_message(),
            "Failed to exec: Container 'web' not found or not running for instance 'i1'");
  EXPECT_TRUE(log.waitFor("error software.quorvantic.Mirn.ContainerEngine/EngineService: "
                          "Exec failed: Container 'web' not found or not running for instance 'i1'"));
  // The line break right after "i1/web" is part of the search: it proves that the line ends with
  // the container and that no command word follows.
  EXPECT_TRUE(contains(log.contents(), "debug software.quorvantic.Mirn.ContainerEngine/EngineService: Exec request: i1/web\n"))
      << log.contents();
  // Searches everything captured, the failure line included, and not just the request line.
  EXPECT_FALSE(contains(log.contents(), "s3cret-word")) << log.contents();
}

TEST_F(EngineServiceTest, PullImageAnswersTheImageOrFailsWithThePullPrefix) {
  const LogCapture log;
  const ImageInfo image = call(client().pullImage("busybox:1.35"));
  EXPECT_EQ(image.reference, "busybox:1.35");
  EXPECT_TRUE(log.waitFor("info software.quorvantic.Mirn.ContainerEngine/EngineService: PullImage request: busybox:1.35"));

  // From here on the fake answers a pull of this one reference with the given exception; other
  // references are not affected.
  images->failPull("broken:1", std::make_exception_ptr(std::runtime_error("connection refused")));
  v1::PullImageRequest request;
  request.set_reference("broken:1");
  const auto answer = unary(*stub, &Stub::PullImage, request);
  EXPECT_EQ(answer.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(answer.status.error_message().starts_with("Failed to pull image: ")) << answer.status.error_message();
  // Cuts the known prefix off, which leaves the description. The log line must end its opening
  // with that same text, so status and log are held together without fixing how the failure is
  // worded.
  const std::string description = answer.status.error_message().substr(std::string("Failed to pull image: ").size());
  EXPECT_TRUE(log.waitFor("PullImage failed: " + description));
}

// No instance "any" exists, yet the answer is UNIMPLEMENTED and not "Instance not found": the
// methods refuse without looking at the id. The log must stay completely empty, so not even a
// request line is allowed.
TEST_F(EngineServiceTest, RetiredMethodsAreUnimplementedAndLogNothing) {
  const LogCapture log;
  v1::GetEnvHistoryRequest history;
  history.set_instance_id("any");
  const auto historyAnswer = unary(*stub, &Stub::GetEnvHistory, history);
  EXPECT_EQ(historyAnswer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(historyAnswer.status.error_message(), "Environment variable history has been removed");
  v1::RollbackEnvConfigurationRequest rollback;
  rollback.set_instance_id("any");
  const auto rollbackAnswer = unary(*stub, &Stub::RollbackEnvConfiguration, rollback);
  EXPECT_EQ(rollbackAnswer.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(rollbackAnswer.status.error_message(), "Environment variable rollback has been removed");
  EXPECT_EQ(log.contents(), "");
}

TEST_F(EngineServiceTest, TheCatalogServiceIsServedBesideTheEngine) {
  const std::vector<AppManifest> manifests = call(client().listCatalogApps());
  std::vector<std::string> ids;
  for (const AppManifest& manifest : manifests) ids.push_back(manifest.id);
  // The comparison is of vectors, so the order counts as well as the ids. "pair" is the template
  // that createPair uses in the tests above.
  EXPECT_EQ(ids, (std::vector<std::string>{"hello", "pair"}));
}

}  // namespace
}  // namespace mirn::testing
