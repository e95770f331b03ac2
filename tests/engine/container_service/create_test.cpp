/*
 * Creates instances through the container service on real folders and checks the result in three
 * places: the service's memory through the peer, the events on the global stream, and the files,
 * which are read back with a separate store. The template is written before the service starts,
 * and each test then calls start() and creates from it. Overlaps, failures and cancellations are
 * produced by holding or failing the writes of the service. The last test needs no service and
 * checks how a path inside a container is mapped to one on the host.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "container_service_fixture.h"
#include "engine/container_service/container_folders.h"
#include "engine/container_service/host_paths.h"
#include "engine/container_service/instance_input_error.h"
#include "models/container_error.h"
#include "platform/file_contents.h"
#include "platform/operation_aborted.h"
#include "wire/port_overrides.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;

// Holds a template with two services and the means to create instances from it. SetUp does not
// start the service, so a test can do so when it is ready, and more than once.
class CreateInstanceTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    // The volumes differ in kind: pgdata and conf are relative and land in the instance's data
    // folder, while the shared path is absolute and is used where it is. Of the two init files,
    // /etc/app/app.conf lies under the conf mount and becomes data/conf/app.conf.
    // /opt/elsewhere.conf lies under no mount, so there is no place to write it.
    writeTemplate("pg",
                  "services:\n"
                  "  db:\n    image: postgres\n    ports: [\"5432:5432\"]\n"
                  "    volumes:\n      - pgdata:/var/lib/postgresql\n      - " +
                      (shared.path() / "srv").string() + ":/srv/shared\n      - conf:/etc/app\n"
                      "    x-mirn:\n"
                      "      createDirectories: [pgdata/conf]\n"
                      "      initFiles:\n"
                      "        - {source: app.conf, containerPath: /etc/app/app.conf}\n"
                      "        - {source: app.conf, containerPath: /opt/elsewhere.conf}\n"
                      "  web:\n    image: busybox:1.35\n    ports: [\"8080:80\"]\n",
                  {{"init-files/app.conf", "listen = *\n"}, {"mirn-compose/v1.0.yaml", "services: {}\n"}});
  }

  // Asks for version 0.1, which the tests expect not to be kept: the instance carries 1.2 instead.
  // The name is the same for every id, so a test that needs to tell two creates apart passes
  // another name itself.
  asio::awaitable<AppInstance> create(std::string id, ContainerServiceProtocol::VariableValues variables = {},
                                      ContainerServiceProtocol::PortOverrides ports = {}) {
    return service->createInstance("pg", "0.1", id, "Postgres", dataPath(id).string(), std::move(variables),
                                   std::move(ports));
  }
  // Id "1" gives apps/pg-1 below the data root, an absolute path, as createInstance requires.
  fs::path dataPath(const std::string& id) const { return dataRoot() / "apps" / ("pg-" + id); }

  // A folder outside the data root, used for the absolute volume and as the target of links.
  TestFolder shared;
};

TEST_F(CreateInstanceTest, PreparesTheFolderAndKeepsTheInstanceStopped) {
  start();
  fs::create_directories(dataPath("1") / "data" / "conf");
  // The old file is longer than the new content, so writing over it without cutting it off would
  // leave a visible tail. It also shows that a folder with files in it does not stop a create.
  std::ofstream(dataPath("1") / "data" / "conf" / "app.conf") << "old content that is longer\n";
  // Subscribed before the create, which sends the event read further down.
  auto globalUpdates = peer->globalStateStream()->subscribe();

  ::testing::internal::CaptureStderr();
  const AppInstance created = run(create("1"));
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(created.templateVersion, "1.2");
  EXPECT_EQ(created.state, InstanceState::stopped);
  EXPECT_EQ(created.createdAt, clocks->wallNow());
  EXPECT_EQ(created.containerStates,
            (std::map<std::string, ContainerState>{{"db", ContainerState::stopped}, {"web", ContainerState::stopped}}));
  EXPECT_FALSE(created.autoStart);
  EXPECT_EQ(peer->instances().at("1"), created);

  const fs::path data = dataPath("1") / "data";
  EXPECT_TRUE(fs::is_directory(data / "pgdata"));
  EXPECT_TRUE(fs::is_directory(data / "pgdata" / "conf"));
  EXPECT_TRUE(fs::is_directory(shared.path() / "srv"));
  EXPECT_EQ(readFileContents(data / "conf" / "app.conf"), "listen = *\n");
  EXPECT_NE(log.find("No volume mount for init file: /opt/elsewhere.conf"), std::string::npos);
  EXPECT_NE(log.find("Creating instance 'Postgres' (id: 1) from template: pg"), std::string::npos);
  EXPECT_NE(log.find("Instance 'Postgres' created and persisted successfully"), std::string::npos);

  auto update = run(globalUpdates.next());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->eventType, "instance_created");
  EXPECT_EQ(update->instanceOrder, std::vector<std::string>{"1"});
  // The first entry in the order moves its version from 0 to 1.
  EXPECT_EQ(update->orderVersion, 1u);

  // A new store reads the files afresh, so this checks what was saved and not what the service
  // holds in memory.
  const auto persisted = run(InstanceStore(OwnFolder::resolve(dataRoot())).loadAll()).instances;
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].metadata.templateVersion, "1.2");
  EXPECT_EQ(persisted[0].metadata.name, "Postgres");
  // Without variables the block has the instance and no variables.
  EXPECT_FALSE(persisted[0].override.xMirn()->variables);
  EXPECT_TRUE(persisted[0].override.services().empty());
}

TEST_F(CreateInstanceTest, ALinkInAnInitFilesPlaceIsReplacedAndOneInAFoldersWayFailsTheCreation) {
  start();
  const fs::path secret = shared.path() / "secret";
  const fs::path outsideFolder = shared.path() / "folder";
  std::ofstream(secret) << "host secret";
  fs::create_directories(outsideFolder);
  const fs::path data = dataPath("1") / "data";
  fs::create_directories(data / "conf");
  // The link stands exactly where the init file goes. Writing through it would change the file
  // outside the data folder, so it has to be replaced.
  fs::create_symlink(secret, data / "conf" / "app.conf");

  run(create("1"));
  // symlink_status looks at the entry itself; status would follow a link and report a regular file
  // in both cases.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / "conf" / "app.conf")));
  EXPECT_EQ(readFileContents(data / "conf" / "app.conf"), "listen = *\n");
  EXPECT_EQ(peer->instances().at("1").state, InstanceState::stopped);

  const fs::path linked = dataPath("2") / "data" / "pgdata";
  fs::create_directories(linked.parent_path());
  // Here the link takes the place of a folder on the way. Nothing is replaced in this case: the
  // create fails and names the link.
  fs::create_directory_symlink(outsideFolder, linked);
  try {
    run(create("2"));
    ADD_FAILURE() << "the creation went on past a link in a volume folder's place";
  } catch (const ContainerFolderError& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot make the volume folder " + linked.string() +
                                             ": a symbolic link is in its way");
  }
  EXPECT_FALSE(peer->instances().contains("2"));
  EXPECT_EQ(readFileContents(secret), "host secret");
  // The template also wants pgdata/conf, so following the link would have left a conf folder here.
  EXPECT_TRUE(fs::is_empty(outsideFolder));
}

TEST_F(CreateInstanceTest, TheInstanceFolderIsPrivate) {
  start();
  run(create("1"));
  // Compared for equality, so a single permission bit for group or others fails the test.
  EXPECT_EQ(fs::status(dataPath("1")).permissions(), fs::perms::owner_all);
}

TEST_F(CreateInstanceTest, KeepsVariableValuesAndPortOverrides) {
  start();
  // A key is container, port and protocol, and empty parts are dropped: "//web//80/udp/" counts as
  // web, 80, udp. The other four change nothing and cause no error: "web/80" has no protocol,
  // "TCP" is upper case, "x" is no number, and "a/b/80/tcp" has a part too many.
  run(create("1", {{"PASSWORD", "s3cret"}, {"EMPTY", ""}},
             {{"db/5432/tcp", 15432}, {"//web//80/udp/", 8081}, {"web/80", 1}, {"web/80/TCP", 2}, {"web/x/tcp", 3},
              {"a/b/80/tcp", 4}}));
  const auto persisted = run(InstanceStore(OwnFolder::resolve(dataRoot())).loadAll()).instances;
  ASSERT_EQ(persisted.size(), 1u);
  const auto variables = persisted[0].override.xMirn()->variables;
  ASSERT_TRUE(variables);
  // EMPTY keeps its empty text as a value; it is not treated as a variable that was left out.
  EXPECT_EQ(*variables, (std::map<std::string, TemplateVariable>{{"EMPTY", {.value = ""}},
                                                                 {"PASSWORD", {.value = "s3cret"}}}));
  const auto ports = run(service->getPortConfiguration("1"));
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].hostPort, 15432);
  EXPECT_TRUE(ports[0].isOverridden);
  EXPECT_EQ(ports[1].containerName, "web");
  EXPECT_EQ(ports[1].hostPort, 8081);
  // udp comes from the key of the override, as the template's port line names no protocol.
  EXPECT_EQ(ports[1].protocol_, ExposedPort::TransportProtocol::udp);
}

TEST_F(CreateInstanceTest, AnIdAlreadyInTheOrderLeavesTheOrder) {
  start();
  run(create("1"));
  // Setting the same order again still counts as a change and moves the version from 1 to 2.
  run(service->setInstanceOrder({"1"}));
  EXPECT_EQ(peer->orderVersion(), 2u);
  // The same id again is refused: the order and its version stay.
  EXPECT_THROW(run(create("1")), InstanceInputError);
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{"1"});
  EXPECT_EQ(peer->orderVersion(), 2u);
  run(create("2"));
  EXPECT_EQ(peer->instanceOrder(), (std::vector<std::string>{"1", "2"}));
  // A refused create does not use up a version, so the next successful one moves it from 2 to 3.
  EXPECT_EQ(peer->orderVersion(), 3u);
}

TEST_F(CreateInstanceTest, RefusalsLeaveNothingOnDisk) {
  start();
  // The refusals may differ in type, so each case is recognised by its message alone.
  const struct {
    std::string id;
    ContainerServiceProtocol::PortOverrides ports;
    std::string templateId;
    std::string message;
  } cases[] = {
      {"1", {{"db/5432/tcp", 0}}, "pg", "Host port 0 out of range (1-65535)."},
      {"1", {{"db/5432/tcp", 65536}}, "pg", "Host port 65536 out of range (1-65535)."},
      {"../x", {}, "pg", "Invalid instance id '../x': it must name a single folder"},
      {"1", {}, "missing", "Template not found: missing"},
  };
  // All cases share one service and one target folder. That works because a refusal leaves nothing
  // behind, which the checks at the end of each round confirm before the next begins. The ports 0
  // and 65536 are the nearest values outside the range.
  for (const auto& c : cases) {
    const fs::path folder = dataRoot() / "apps" / "target";
    try {
      run(service->createInstance(c.templateId, "1.0", c.id, "n", folder.string(), {}, c.ports));
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_FALSE(fs::exists(folder)) << c.message;
    EXPECT_TRUE(peer->instances().empty());
    EXPECT_FALSE(peer->compose(c.id));
    // The order file is not written either, since no instance was added.
    EXPECT_FALSE(fs::exists(dataRoot() / "mirn-order.json"));
  }
}

// A create that cannot save its instance file or its place in the order
// leaves nothing of the instance in memory and no instance file, sends no
// event, and keeps the folders it made.
TEST_F(CreateInstanceTest, AFailedSaveLeavesNothingButTheFolders) {
  struct Case {
    const char* name;
    std::function<void()> breakTheSave;
  };
  // The two saves are broken differently: a folder at the order file's path cannot be overwritten
  // by a file, while the instance file fails through the write double.
  const Case cases[] = {
      {"the order", [&] { fs::create_directories(dataRoot() / "mirn-order.json"); }},
      {"the instance file", [&] { writes.failing = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    c.breakTheSave();
    auto globalUpdates = peer->globalStateStream()->subscribe();
    // Any exception will do, as the two failures need not share a type.
    EXPECT_ANY_THROW(run(create("1")));
    EXPECT_FALSE(peer->compose("1"));
    EXPECT_TRUE(peer->instances().empty());
    EXPECT_TRUE(peer->instanceOrder().empty());
    EXPECT_EQ(peer->orderVersion(), 0u);
    // Has to hold whichever of the two saves failed, so an instance file that was already written
    // must be gone again.
    EXPECT_FALSE(fs::exists(dataPath("1") / InstanceStore::kInstanceFileName));
    EXPECT_TRUE(fs::exists(dataPath("1") / "data" / "conf" / "app.conf"));
    // On the closed stream next() ends with nothing if no event is left. On an open one it would
    // wait, and the absence of an event could not be checked.
    peer->globalStateStream()->close();
    EXPECT_FALSE(run(globalUpdates.next()));
    // Undoes both kinds of damage: writes work again, and removing the data root also removes the
    // folder that blocked the order file.
    writes.failing = false;
    fs::remove_all(dataRoot());
  }
}

// A create whose caller leaves while the instance file is saved: the save
// ends, and the file goes again although the create is being cancelled.
TEST_F(CreateInstanceTest, ACreateCancelledDuringItsSaveLeavesNoInstanceFile) {
  start();
  writes.gate.close();
  asio::cancellation_signal leave;
  // Spawned by hand because the cancellation slot has to be bound to the completion token for the
  // signal to reach this coroutine.
  auto created = asio::co_spawn(runner.context(), create("1"),
                                asio::bind_cancellation_slot(leave.slot(), asio::use_future));
  writes.gate.waitUntilParked();
  // Emitted through the peer and not straight from the test's thread: an asio cancellation signal
  // must not be emitted while the operation it cancels is running on another thread.
  peer->visit([&](ContainerService&) { leave.emit(asio::cancellation_type::terminal); });
  // Opened after the signal, so the save finishes with the cancellation already requested and the
  // removal of the file has to run in spite of it.
  writes.gate.open();
  try {
    created.get();
    ADD_FAILURE() << "the create ended normally";
  } catch (...) {
    EXPECT_TRUE(isOperationAborted(std::current_exception()));
  }
  EXPECT_FALSE(fs::exists(dataPath("1") / InstanceStore::kInstanceFileName));
  EXPECT_TRUE(peer->instances().empty());
  EXPECT_TRUE(peer->instanceOrder().empty());
  // The id is free again.
  EXPECT_EQ(run(create("1")).state, InstanceState::stopped);
}

// The id is in use from the start of a create: a second create of it,
// also while the first still saves, is refused and changes nothing.
TEST_F(CreateInstanceTest, AnIdInUseIsRefused) {
  start();
  // Holds the first create in its save, when the id is taken but the instance is not finished yet.
  writes.gate.close();
  auto first = spawn(create("1"));
  writes.gate.waitUntilParked();
  const auto refusedWhileCreating = [&] {
    try {
      // Another name and another folder, so that anything the second create changed would show in
      // the checks below.
      run(service->createInstance("pg", "0.1", "1", "Other", (dataRoot() / "elsewhere").string(), {}, {}));
      ADD_FAILURE() << "a second create of the id was accepted";
    } catch (const InstanceInputError& error) {
      EXPECT_EQ(error.kind(), InstanceInputError::Kind::instanceExists);
      EXPECT_EQ(std::string(error.what()), "Instance 1 already exists");
    }
  };
  refusedWhileCreating();
  EXPECT_FALSE(fs::exists(dataRoot() / "elsewhere"));
  writes.gate.open();
  EXPECT_EQ(first.get().name, "Postgres");
  // Kept to compare with after the second refusal, which now meets a finished instance instead of
  // one being created.
  const std::string saved = readFileContents(dataPath("1") / InstanceStore::kInstanceFileName);
  refusedWhileCreating();
  EXPECT_EQ(peer->instances().at("1").name, "Postgres");
  EXPECT_EQ(peer->instanceOrder(), std::vector<std::string>{"1"});
  EXPECT_EQ(readFileContents(dataPath("1") / InstanceStore::kInstanceFileName), saved);
  EXPECT_FALSE(fs::exists(dataRoot() / "elsewhere"));
}

TEST_F(CreateInstanceTest, ARelativeDataPathIsRefused) {
  start();
  // An empty path counts as relative too, and a leading "./" does not make a path absolute.
  for (const std::string relative : {"", "apps/pg-1", "./x"}) {
    try {
      run(service->createInstance("pg", "0.1", "1", "Postgres", relative, {}, {}));
      ADD_FAILURE() << "accepted '" << relative << "'";
    } catch (const InstanceInputError& error) {
      EXPECT_EQ(error.kind(), InstanceInputError::Kind::relativeDataPath);
      EXPECT_EQ(std::string(error.what()), "Invalid data path '" + relative + "': it must be an absolute path");
    }
  }
  EXPECT_TRUE(peer->instances().empty());
  // A relative path would be resolved against the working folder of the test process, so that is
  // where a folder made by mistake would appear.
  EXPECT_FALSE(fs::exists("apps/pg-1"));
  EXPECT_FALSE(fs::exists("x"));
}

// The host file of a path inside a container.
std::optional<fs::path> hostFile(const std::string& containerPath, const std::vector<VolumeMount>& mounts,
                                 const fs::path& data) {
  // Works in two steps: find the mount that covers the path, then append what lies below its
  // target to the mount's place on the host. Without a covering mount there is no host file.
  const std::optional<VolumePlace> volume = coveringVolume(containerPath, mounts);
  if (!volume) return std::nullopt;
  // The mount's host path must be one that hostPlace accepts, as its result is used without
  // asking; all mounts in the table are. The part below the target may still be refused, which
  // gives no file.
  const std::optional<HostPlace> place = hostPlace(volume->volume->hostPath, data)->below(volume->below);
  if (!place) return std::nullopt;
  return place->path();
}

TEST(HostPathsTest, TheLongestCoveringTargetWins) {
  const fs::path data = "/x/apps/a-1/data";
  // With mounts at /etc and /etc/app/, the path /etc/app/conf.yml belongs to the longer one and
  // becomes data/app/conf.yml. Whole parts are compared, so /etc/application does not cover
  // /etc/app. A slash at the end adds no length: /etc and /etc/ are equal, and the first one
  // listed wins. An absolute host path such as /srv/app does not involve the data folder.
  const struct {
    std::string containerPath;
    std::vector<VolumeMount> mounts;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/etc/app/conf.yml", {{"etc", "/etc", false}, {"app", "/etc/app/", false}}, data / "app" / "conf.yml"},
      {"/etc/app/conf.yml", {{"app", "/etc/application", false}}, std::nullopt},
      {"/etc/app/", {{"app", "/etc/app", false}}, data / "app"},
      {"/etc/app/conf.yml", {{"/srv/app", "/etc/app", false}}, fs::path("/srv/app/conf.yml")},
      {"/var/lib/x/y", {{"root", "/", false}}, data / "root" / "var/lib/x/y"},
      {"/etc/a", {{"first", "/etc", false}, {"second", "/etc/", false}}, data / "first" / "a"},
      {"/etc/app/conf.yml", {}, std::nullopt},
      // Parts are clean; ".." never leaves the volume.
      {"/etc/app/./x/../conf.yml", {{"./app/", "/etc/app", false}}, data / "app" / "conf.yml"},
      {"/etc/app/../conf.yml", {{"app", "/etc/app", false}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFile(c.containerPath, c.mounts, data), c.expected) << c.containerPath;
  }
  // A relative host path never leaves the data folder.
  EXPECT_FALSE(hostPlace("../elsewhere", data));
  // ".." is allowed as long as the result stays inside: "a/../b" is just b, whereas "../elsewhere"
  // steps out and has no place.
  EXPECT_EQ(hostPlace("a/../b", data)->path(), data / "b");
}

}  // namespace
}  // namespace mirn::testing
