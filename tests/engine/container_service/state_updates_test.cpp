/*
 * Checks what becomes of a state update for one instance: what is stored, what the instance's own
 * stream carries and what the global stream carries. The tests seed instances through the peer,
 * subscribe, then call updateInstanceState or broadcastStateUpdate on the service. Subscribing
 * comes first because a stream carries what is sent from the subscription on. Both streams are
 * closed before they are drained, so that draining reaches an end even where nothing was sent.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "instance_samples.h"

namespace mirn::testing {
namespace {

using StateUpdatesTest = ContainerServiceFixture;

// Fraction and text are the same for every phase, so two progress values in the table differ by
// their phase alone.
InstallProgress progress(InstallPhase phase) { return {phase, 0.5, "step"}; }

// Takes the instance by value, so the shared base stays as it was. Progress is overwritten even
// when the argument is left out, which clears it; metrics are only added, and false leaves what
// the instance had.
AppInstance with(AppInstance instance, InstanceState state, std::optional<InstallProgress> progress = std::nullopt,
                 bool metrics = false) {
  instance.state = state;
  instance.installProgress = std::move(progress);
  if (metrics) instance.resourceMetrics = sampleMetrics();
  return instance;
}

// While an instance is marked as installing, an update is shown as installing unless it says
// error, or says starting with a starting phase in its own or the stored progress. Progress of the
// update wins over the stored one. For example, stored phase starting with an update of starting
// and phase configuring stays starting and keeps configuring. A removed instance lets only
// removing through among the states tried here.
TEST_F(StateUpdatesTest, StoresAndAnnouncesByTheRulesForRemovedAndInstallingInstances) {
  const AppInstance base = sampleInstance("a");
  const struct Case {
    std::string name;
    bool removed;
    bool installing;
    // The instance listed before the update. Absent means that the plain base is seeded, since the
    // update needs a listed instance either way.
    std::optional<AppInstance> stored;
    AppInstance update;
    // Absent: the update is dropped, the stored value stays, nothing is sent.
    std::optional<AppInstance> expected;
  } cases[] = {
      {"running keeps its metrics", false, false, std::nullopt, with(base, InstanceState::running, {}, true),
       with(base, InstanceState::running, {}, true)},
      {"stopped loses its metrics", false, false, std::nullopt, with(base, InstanceState::stopped, {}, true),
       with(base, InstanceState::stopped)},
      {"removed drops other states", true, false, with(base, InstanceState::stopping),
       with(base, InstanceState::stopped), std::nullopt},
      {"removed lets removing through", true, false, with(base, InstanceState::stopping),
       with(base, InstanceState::removing), with(base, InstanceState::removing)},
      {"installing shows running as installing", false, true, std::nullopt, with(base, InstanceState::running, {}, true),
       with(base, InstanceState::installing)},
      {"own starting phase keeps starting", false, true, std::nullopt,
       with(base, InstanceState::starting, progress(InstallPhase::starting)),
       with(base, InstanceState::starting, progress(InstallPhase::starting))},
      {"stored starting phase keeps starting and is carried", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::starting)), with(base, InstanceState::starting),
       with(base, InstanceState::starting, progress(InstallPhase::starting))},
      {"stored starting phase counts after another own phase", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::starting)),
       with(base, InstanceState::starting, progress(InstallPhase::configuring)),
       with(base, InstanceState::starting, progress(InstallPhase::configuring))},
      {"starting without a starting phase is installing", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::pullingImage)),
       with(base, InstanceState::starting),
       with(base, InstanceState::installing, progress(InstallPhase::pullingImage))},
      {"error stays and carries nothing", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::starting)), with(base, InstanceState::error),
       with(base, InstanceState::error)},
      {"installing stays and carries nothing", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::starting)), with(base, InstanceState::installing),
       with(base, InstanceState::installing)},
      {"stopped while installing takes the stored progress", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::configuring)), with(base, InstanceState::stopped),
       with(base, InstanceState::installing, progress(InstallPhase::configuring))},
      {"own progress is kept", false, true,
       with(base, InstanceState::installing, progress(InstallPhase::configuring)),
       with(base, InstanceState::removing, progress(InstallPhase::completed)),
       with(base, InstanceState::installing, progress(InstallPhase::completed))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The removed and installing marks are not taken back in this loop, so each case relies on a
    // new start for a service without them.
    start();
    // Only a listed instance takes updates.
    peer->seedInstance(c.stored.value_or(base));
    if (c.removed) peer->markRemoved("a");
    if (c.installing) peer->markInstalling("a");
    // The stream has to be asked for before the update; an update does not make one by itself, as
    // the next test shows.
    const auto stateStream = run(service->getStateStream("a"));
    auto instanceUpdates = stateStream->subscribe();
    auto globalUpdates = peer->globalStateStream()->subscribe();

    // Event type and message are the same whatever the state, which shows that they are passed on
    // as given and not derived from the state.
    run(service->updateInstanceState("a", c.update, "instance_created", "Instance created"));
    stateStream->close();
    peer->globalStateStream()->close();
    const auto sentToInstance = run(drainStream(instanceUpdates));
    const auto sentToAll = run(drainStream(globalUpdates));

    const auto instances = peer->instances();
    // For a dropped update the seeded value must still be there unchanged. The continue also keeps
    // the checks below from reading an absent expectation.
    if (!c.expected) {
      EXPECT_EQ(instances.at("a"), c.stored.value_or(base));
      EXPECT_TRUE(sentToInstance.empty());
      EXPECT_TRUE(sentToAll.empty());
      continue;
    }
    EXPECT_EQ(instances.at("a"), *c.expected);
    // The size is asserted because the next line reads the first element; a failure here ends the
    // whole test, later cases included.
    ASSERT_EQ(sentToInstance.size(), 1u);
    EXPECT_EQ(sentToInstance[0], (InstanceStateUpdate{*c.expected, "instance_created", "Instance created"}));
    ASSERT_EQ(sentToAll.size(), 1u);
    // The global update carries the full list with the adjusted instance in it, not the update as
    // it was handed in.
    EXPECT_EQ(sentToAll[0].instances, std::vector<AppInstance>{*c.expected});
    EXPECT_EQ(sentToAll[0].changedInstanceId, "a");
  }
}

// Seeded as late, early, middle with offsets 30, 10 and 20, so that neither the seeding order nor
// the alphabetical one (early, late, middle) could pass for the order by age.
TEST_F(StateUpdatesTest, TheGlobalUpdateListsEveryInstanceOldestFirstWithTheOrder) {
  start();
  peer->seedInstance(sampleInstance("late", InstanceState::removing, 30));
  peer->seedInstance(sampleInstance("early", InstanceState::installing, 10));
  // Only "late" is named, yet "early" is listed too, so the service appends it: the order becomes
  // late, early. This one call takes the order version from 0 to 1.
  run(service->setInstanceOrder({"late"}));
  // Listed after the order was set, so the order leaves it out.
  peer->seedInstance(sampleInstance("middle", InstanceState::stopped, 20));
  auto globalUpdates = peer->globalStateStream()->subscribe();

  run(service->updateInstanceState("middle", sampleInstance("middle", InstanceState::running, 20), "instance_running",
                                   "Instance is running"));
  peer->globalStateStream()->close();
  const auto sent = run(drainStream(globalUpdates));
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& instance : sent[0].instances) ids.push_back(instance.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "middle", "late"}));
  EXPECT_EQ(sent[0].eventType, "instance_running");
  EXPECT_EQ(sent[0].changedInstanceId, "middle");
  // The list of instances and the order are independent: "middle" is in the first but not in the
  // second, and a state update neither adds it nor raises the version.
  EXPECT_EQ(sent[0].instanceOrder, (std::vector<std::string>{"late", "early"}));
  EXPECT_EQ(sent[0].orderVersion, 1u);
  // No instance stream was asked for, so none was made.
  EXPECT_EQ(peer->stateStreamCount(), 0u);
}

// A stream can be had for an id without an instance, so the test can listen for "ghost" and prove
// the silence.
TEST_F(StateUpdatesTest, AnUpdateOfAnUnknownIdIsDroppedAndSendsNothing) {
  start();
  const auto stateStream = run(service->getStateStream("ghost"));
  auto instanceUpdates = stateStream->subscribe();
  auto globalUpdates = peer->globalStateStream()->subscribe();
  run(service->updateInstanceState("ghost", sampleInstance("ghost", InstanceState::stopped), "instance_stopped",
                                   "Instance stopped"));
  stateStream->close();
  peer->globalStateStream()->close();
  // The update must not insert the instance it carries; otherwise a late update could bring back
  // one that is no longer listed.
  EXPECT_TRUE(peer->instances().empty());
  EXPECT_TRUE(run(drainStream(instanceUpdates)).empty());
  EXPECT_TRUE(run(drainStream(globalUpdates)).empty());
}

// Here the broadcast is called directly, without the storing step before it. It has to look up the
// instance itself and send nothing when there is none.
TEST_F(StateUpdatesTest, ABroadcastForAnUnknownIdSendsNothing) {
  start();
  const auto stateStream = run(service->getStateStream("ghost"));
  auto instanceUpdates = stateStream->subscribe();
  auto globalUpdates = peer->globalStateStream()->subscribe();
  run(service->broadcastStateUpdate("ghost", "instance_stopped", "Instance stopped"));
  stateStream->close();
  peer->globalStateStream()->close();
  EXPECT_TRUE(run(drainStream(instanceUpdates)).empty());
  EXPECT_TRUE(run(drainStream(globalUpdates)).empty());
}

}  // namespace
}  // namespace mirn::testing
