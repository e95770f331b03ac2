// The auto-start of restored instances at the next engine start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "instance_lifecycle_fixture.h"
#include "log_capture.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

// Instances are installed through one service and then restored by a second one. The runtime and
// image doubles outlive the change, so failures scripted before restart() take effect in the new
// service's auto-start.
class AutoStartTest : public InstanceLifecycleFixture {
 protected:
  // A fresh service over the same root, as at the next engine start; not
  // yet initialized.
  void restart() {
    // The peer was made from the old service, so it goes before that service is replaced.
    peer.reset();
    auto deps = dependencies();
    deps.snapshotBaseFolder = root.path() / "snapshot-base";
    service = ContainerService::create(dataRoot(), deps);
    peer = std::make_unique<ContainerServiceTestPeer>(service);
  }
};

// Three instances share one compose text: one starts, one is scripted to fail, and one without
// auto-start is the control. The failure of one must not keep the other from running.
TEST_F(AutoStartTest, EachAutoStartInstanceStartsOnItsOwnAndOneThatFailsEndsStopped) {
  const std::string compose = std::string("services:\n  web:\n    image: ") + kImage + "\n";
  for (const std::string id : {"starts", "fails", "stays"}) install(compose, "", id);
  run(service->setAutoStart("starts", true));
  run(service->setAutoStart("fails", true));
  // The container's id joins the instance id and the service name, here "fails" and "web".
  fakeRuntime->container("fails-web").startFailure = std::make_exception_ptr(std::runtime_error("no memory"));

  restart();
  // Subscribing before initialize() matters: an auto-start could otherwise send its event before
  // there is anyone to receive it.
  auto updates = peer->globalStateStream()->subscribe();
  LogCapture log;
  run(service->initialize());

  // Each auto-start ends with an event of its instance; their order is open.
  auto ends = [](AsyncStream<GlobalStateUpdate>& updates) -> asio::awaitable<std::map<std::string, std::string>> {
    // Keyed by instance, so two endings of the same instance count once and the loop goes on until
    // both have reported. Other events are passed over, and a closed stream ends the loop early.
    std::map<std::string, std::string> last;
    const std::set<std::string> endings{"instance_running", "autostart_failed"};
    while (last.size() < 2) {
      std::optional<GlobalStateUpdate> update = co_await updates.next();
      if (!update) break;
      if (update->changedInstanceId && endings.contains(update->eventType)) {
        last[*update->changedInstanceId] = update->eventType;
      }
    }
    co_return last;
  };
  std::future<std::map<std::string, std::string>> ended = spawn(ends(updates));
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the auto-starts did not end";
    // Closing the stream makes next() return empty, so the coroutine ends and ended.get() below
    // returns a partial map that fails the comparison instead of blocking for good.
    peer->globalStateStream()->close();
  }
  EXPECT_EQ(ended.get(),
            (std::map<std::string, std::string>{{"fails", "autostart_failed"}, {"starts", "instance_running"}}));

  const auto instances = peer->instances();
  EXPECT_EQ(instances.at("starts").state, InstanceState::running);
  const AppInstance& failed = instances.at("fails");
  EXPECT_EQ(failed.state, InstanceState::stopped);
  // The container's state has to go back to stopped along with the instance's; a leftover starting
  // state would show here.
  EXPECT_EQ(failed.containerStates, (std::map<std::string, ContainerState>{{"web", ContainerState::stopped}}));
  EXPECT_EQ(instances.at("stays").state, InstanceState::stopped);
  // Without auto-start no container is even created, which a check of the state alone wouldn't
  // tell.
  EXPECT_FALSE(fakeRuntime->containerRecord("stays-web"));

  const std::string lines = log.contents();
  EXPECT_NE(lines.find("Auto-starting 2 instances..."), std::string::npos);
  EXPECT_NE(lines.find("Auto-started instance: starts name"), std::string::npos);
  EXPECT_NE(lines.find("Failed to auto-start fails name: "), std::string::npos);
}

TEST_F(AutoStartTest, AnImageThatCannotBePulledLeavesItStoppedWithTheRegistrysText) {
  install(std::string("services:\n  web:\n    image: ") + kImage + "\n");
  run(service->setAutoStart(kInstance, true));
  // The local lookup has to fail with notFound first, so that the start goes on to the pull; only
  // then does the registry's error come into play.
  images->failGet(kImage, std::make_exception_ptr(runtime::RuntimeError(runtime::RuntimeErrorCode::notFound, "none")));
  images->failPull(kImage, std::make_exception_ptr(runtime::RegistryError("unreachable")));

  restart();
  LogCapture log;
  run(service->initialize());
  // The registry's own text ends the line.
  ASSERT_TRUE(log.waitFor("Failed to auto-start " + std::string(kInstance) + " name: Failed to pull image " + kImage +
                          ": unreachable"));
  // Read as soon as the log line appears, so the service has to set the state before it logs the
  // failure.
  EXPECT_EQ(peer->instances().at(kInstance).state, InstanceState::stopped);
}

TEST_F(AutoStartTest, NoAutoStartInstanceLogsNoAutoStart) {
  install(std::string("services:\n  web:\n    image: ") + kImage + "\n");
  restart();
  LogCapture log;
  run(service->initialize());
  // With nothing to start, the line with the count is left out altogether, not logged with a 0.
  EXPECT_EQ(log.contents().find("Auto-starting"), std::string::npos);
  EXPECT_EQ(peer->instances().at(kInstance).state, InstanceState::stopped);
}

}  // namespace
}  // namespace mirn::testing
