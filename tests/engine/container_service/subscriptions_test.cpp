/*
 * Checks the subscriptions that the service hands out: state updates of one instance, of all
 * instances, configuration changes and log lines. Each returned stream passes on elements of an
 * inner stream, filtered by id where that is needed. The inner subscription may be registered only
 * after the call has returned, so tests wait for the subscriber count before they make a change.
 * Ending the outer stream must take the inner subscription with it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "instance_samples.h"
#include "logic/container_log.h"
#include "platform/folders.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using ChangeType = ConfigurationChangeEvent::ChangeType;

class SubscriptionsTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    writeTemplate("app", "services:\n  web:\n    image: busybox\n    ports: [\"8080:80\"]\n");
    start();
  }
  // The clock moves on after each creation, so that instances have different ages and the order by
  // age is settled.
  void create(const std::string& id) {
    run(service->createInstance("app", "", id, id, (dataRoot() / "apps" / ("app-" + id)).string(), {}, {}));
    clocks->advance(std::chrono::minutes(1));
  }
  // Asking for the count makes the stream if there is none yet, so this also raises
  // stateStreamCount for a new id.
  std::size_t stateSubscribers(const std::string& id) { return run(service->getStateStream(id))->subscriberCount(); }
};

std::vector<std::string> idsOf(const std::vector<AppInstance>& instances) {
  std::vector<std::string> ids;
  for (const auto& instance : instances) ids.push_back(instance.id);
  return ids;
}

// An id without an instance gets a stream too. Both calls must return the same one, or a
// subscriber could sit on a stream that nothing is sent to.
TEST_F(SubscriptionsTest, StateStreamsAreMadeOnceForAnyId) {
  const auto first = run(service->getStateStream("nobody"));
  EXPECT_EQ(run(service->getStateStream("nobody")), first);
  EXPECT_EQ(peer->stateStreamCount(), 1u);
}

// Two changes must not show up: that of "a" before the subscription and that of "b" after it. The
// rename is therefore the first element.
TEST_F(SubscriptionsTest, StateUpdatesOfOneInstanceFromTheSubscriptionOn) {
  create("a");
  create("b");
  run(service->setAutoStart("a", true));
  auto updates = service->subscribeToStateUpdates("a");
  // Without this wait the rename could be sent before the subscription is in place, and next()
  // would wait for an update that has already passed.
  eventually([&] { return stateSubscribers("a") == 1; });

  run(service->setAutoStart("b", true));
  const AppInstance renamed = run(service->renameInstance("a", "renamed"));
  const auto next = run(updates.next());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, renamed);
  EXPECT_EQ(peer->instances().at("a"), renamed);
}

TEST_F(SubscriptionsTest, AllInstancesStartWithTheCurrentStateThenFollowChanges) {
  auto empty = service->subscribeToAllInstanceStates();
  const auto none = run(empty.next());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->instances.empty());
  EXPECT_EQ(none->orderVersion, 0u);

  create("b");
  create("a");
  auto updates = service->subscribeToAllInstanceStates();
  const auto first = run(updates.next());
  // Registered before the first element came.
  EXPECT_EQ(peer->globalStateStream()->subscriberCount(), 2u);
  ASSERT_TRUE(first);
  // "b" was created first, so it leads both the list by age and the order, against the alphabet.
  EXPECT_EQ(idsOf(first->instances), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(first->instanceOrder, (std::vector<std::string>{"b", "a"}));
  // Each creation adds to the order and raises its version by one; setting the order below makes
  // it 3.
  EXPECT_EQ(first->orderVersion, 2u);

  run(service->setInstanceOrder({"a"}));
  const auto changed = run(updates.next());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->instanceOrder, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(changed->orderVersion, 3u);
}

TEST_F(SubscriptionsTest, ConfigurationChangesOfOneInstance) {
  create("a");
  create("b");
  auto changes = service->subscribeToConfigurationChanges("a");
  eventually([&] { return peer->configurationChangeStream()->subscriberCount() == 1; });
  const std::vector<ResolvedPort> moved{{"web", 80, 9080, ExposedPort::TransportProtocol::tcp, std::nullopt, true}};
  // The change of "b" goes first, so a stream that did not filter by id would deliver it instead
  // of the one for "a".
  run(service->setPortConfiguration("b", moved));
  run(service->setPortConfiguration("a", moved));
  const auto next = run(changes.next());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (ConfigurationChangeEvent{"a", ChangeType::ports}));
}

// Subscribes in all four ways and waits until each inner stream counts one subscriber, so that the
// zeros at the end mean something. Three streams are cancelled and the log stream is destroyed;
// both must have the same effect.
TEST_F(SubscriptionsTest, EndingAStreamDropsItsInnerSubscription) {
  create("a");
  const auto log = std::make_shared<ContainerLog>("a", "web");
  peer->seedLog("a", "web", log);

  auto state = service->subscribeToStateUpdates("a");
  auto all = service->subscribeToAllInstanceStates();
  auto changes = service->subscribeToConfigurationChanges("a");
  auto lines = service->subscribeToLogs("a", "web");
  ASSERT_TRUE(lines);
  eventually([&] {
    return stateSubscribers("a") == 1 && peer->globalStateStream()->subscriberCount() == 1 &&
           peer->configurationChangeStream()->subscriberCount() == 1 && log->subscriberCount() == 1;
  });
  run(log->append("passed on"));
  EXPECT_EQ(run(lines->next()), "passed on");

  state.cancel();
  all.cancel();
  changes.cancel();
  lines.reset();
  eventually([&] {
    return stateSubscribers("a") == 0 && peer->globalStateStream()->subscriberCount() == 0 &&
           peer->configurationChangeStream()->subscriberCount() == 0 && log->subscriberCount() == 0;
  });
}

// The logs path is only worked out from the id; asking for it must not create the folder.
TEST_F(SubscriptionsTest, SmallQueries) {
  const fs::path folder = service->logsDirectoryPath("abc");
  EXPECT_EQ(folder, ContainerLog::logsDirectory("abc"));
  EXPECT_EQ(folder.filename(), "abc");
  EXPECT_EQ(folder.parent_path().filename(), "logs");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(run(service->checkLocalNetwork()));
}

}  // namespace
}  // namespace mirn::testing
