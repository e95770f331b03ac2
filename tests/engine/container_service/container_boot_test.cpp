// A container's boot on the runtime double: its root filesystem, folders and
// configuration, its checks, and the clean-up of a failed or cancelled boot.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "container_service_fixture.h"
#include "engine/container_service/container_boot.h"
#include "engine/container_service/container_folders.h"
#include "instance_samples.h"
#include "models/container_error.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using runtime::testing::ContainerCallKind;

// Id of the container that params() boots. Tests that boot several containers give each its own
// id, so that calls counted per id don't mix.
constexpr const char* kContainer = "i-1-web";

// A file that can't be opened reads as empty text, so a check that some text is absent needs a
// check beside it that the file exists.
std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mounts as their sources name them, after checking that each carries
// the very folder its source names, opened.
std::vector<runtime::Mount> namedMounts(std::vector<runtime::Mount> mounts) {
  for (runtime::Mount& mount : mounts) {
    struct stat opened{};
    struct stat named{};
    EXPECT_TRUE(mount.sourceFolder && ::fstat(mount.sourceFolder->get(), &opened) == 0) << mount.source;
    EXPECT_EQ(::stat(mount.source.c_str(), &named), 0) << mount.source;
    // An inode number is unique only within its device, so both have to match for the two to be
    // the same folder.
    EXPECT_TRUE(opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) << mount.source;
    // Expected mounts come from Mount::bind and carry no opened folder, so it is dropped here,
    // once checked, to let the two compare equal.
    mount.sourceFolder.reset();
  }
  return mounts;
}

// Boots single containers directly through the peer, without a whole instance start around them.
// Tests change the plain parameters from params(), boot, and then read what the runtime double
// recorded.
class ContainerBootTest : public ContainerServiceFixture {
 protected:
  // Order matters: the service has to exist before the peer can give it a container manager, and a
  // boot needs both that manager and the snapshot store. The instance is then seeded and marked as
  // starting, the state in which a start boots its containers.
  void SetUp() override {
    startWithSnapshots();
    run(peer->ensureContainerManager());
    peer->seedInstance(instance());
    peer->markStarting(kInstance);
  }

  AppInstance instance() const {
    AppInstance value = sampleInstance(kInstance);
    // Keeps the instance's data inside the test's own root, so the folders a boot makes can be
    // inspected at fixed paths below it.
    value.dataPath = (root.path() / "instance").string();
    return value;
  }

  ContainerService::ContainerBootParams params() const {
    ContainerService::ContainerBootParams p{.containerConfig = {},
                                            .instanceId = kInstance,
                                            .loadedTemplate = {},
                                            .containerId = kContainer,
                                            .instance = instance(),
                                            .image = runtime::testing::makeRecord("registry.example.com/web:1"),
                                            .envVars = {{"PATH", "/custom"}, {"FOO", "1"}},
                                            .containerUser = std::nullopt,
                                            .logWriter = nullptr};
    // The name, not the container id, gives the hostname and the folder under "containers"; boots
    // with other ids but this name share that folder.
    p.containerConfig.name = "web";
    return p;
  }

  std::shared_ptr<runtime::ContainerHandle> boot(ContainerService::ContainerBootParams p) {
    return run(peer->bootContainer(std::move(p)));
  }

  // The error a boot fails with.
  ContainerError bootError(ContainerService::ContainerBootParams p) {
    try {
      boot(std::move(p));
    } catch (const ContainerError& error) {
      return error;
    }
    ADD_FAILURE() << "the boot did not fail with a ContainerError";
    // Reached after the failure has been recorded; a value is needed because the function has to
    // return one, which also rules out a fatal assertion here.
    return ContainerError::unsupportedPlatform();
  }

  runtime::ContainerConfiguration configuration() const {
    // value() throws if no container was created, which ends the test instead of comparing against
    // a made-up configuration.
    return fakeRuntime->containerRecord(kContainer).value().configuration;
  }

  fs::path containerFolder() const { return root.path() / "instance" / "containers" / "web"; }
};

TEST_F(ContainerBootTest, CpusAndMemoryFollowTheResources) {
  struct Case {
    std::optional<ResourceLimits> resources;
    double cpus;
    std::uint64_t memoryBytes;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // CPUs above one are cut to a whole number, so 1.5 gives 1, while 0.5 stays a fraction. Zero,
  // negative, NaN and infinite values count as unset and give the default of 2. Memory is in
  // megabytes: 1024 becomes 1024 * 1048576 = 1073741824 bytes, and the default is 512 megabytes.
  const std::vector<Case> cases = {
      {std::nullopt, 2, 536870912},
      {ResourceLimits{1.5, std::nullopt}, 1, 536870912},
      {ResourceLimits{0.5, 1024}, 0.5, 1073741824},
      {ResourceLimits{std::nullopt, 1024}, 2, 1073741824},
      {ResourceLimits{0, std::nullopt}, 2, 536870912},
      {ResourceLimits{-1, std::nullopt}, 2, 536870912},
      {ResourceLimits{nan, std::nullopt}, 2, 536870912},
      {ResourceLimits{inf, std::nullopt}, 2, 536870912},
  };
  for (const Case& c : cases) {
    auto p = params();
    p.containerConfig.resources = c.resources;
    // The id is the same in each round, so configuration() reads the record of the latest boot.
    boot(p);
    EXPECT_EQ(configuration().cpus, c.cpus);
    EXPECT_EQ(configuration().memoryBytes, c.memoryBytes);
  }
}

TEST_F(ContainerBootTest, AMemoryLimitNoMachineGivesFailsTheBootNamingIt) {
  // Unlike CPUs, a memory limit of zero or below isn't replaced by the default but refused. The
  // last value checks the conversion: 2^44 megabytes are 2^64 bytes, one more than a uint64 can
  // hold, so an unchecked multiplication would wrap to 0.
  for (const std::int64_t megabytes : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 44}) {
    auto p = params();
    p.containerConfig.resources = ResourceLimits{std::nullopt, megabytes};
    const ContainerError error = bootError(p);
    EXPECT_EQ(error.kind(), ContainerError::Kind::startFailed);
    EXPECT_EQ(error.subject(), "web");
    EXPECT_NE(error.underlying().find(std::to_string(megabytes)), std::string::npos) << error.what();
  }
  // The limit is checked before the manager is asked for a container, so a refusal leaves nothing
  // to clean up.
  EXPECT_EQ(fakeRuntime->callCount(kContainer, ContainerCallKind::createContainer), 0);
}

TEST_F(ContainerBootTest, TheConfigurationCarriesTheContainersSettings) {
  auto p = params();
  const fs::path absolute = root.path() / "shared";
  // A relative source is placed under the instance's data folder, an absolute one is used as it
  // is. The two also differ in the read-only flag, so that a swapped or dropped flag shows in the
  // mounts below.
  p.containerConfig.volumes = {VolumeMount{"pgdata", "/var/lib/data", false},
                               VolumeMount{absolute.string(), "/shared", true}};
  p.containerConfig.workingDirectory = "/srv";
  // Present but empty, which is a different case from no command at all.
  p.containerConfig.command = std::vector<std::string>{};
  p.envVars = {{"PATH", "/custom"}, {"FOO", "1"}};
  p.containerUser = runtime::ProcessUser{.uid = 1000, .gid = 50};
  boot(p);

  const runtime::testing::ContainerRecord record = fakeRuntime->containerRecord(kContainer).value();
  // The runtime gets the very file the boot opened and checked.
  runtime::Mount rootfs = runtime::Mount::block((containerFolder() / "rootfs.ext4").string(), "ext4", "/");
  ASSERT_TRUE(record.rootfs.sourceFile);
  // Takes over the recorded handle, because the comparison includes it and a mount made by hand
  // has none. Whether it is the right file is checked by inode further down.
  rootfs.sourceFile = record.rootfs.sourceFile;
  EXPECT_EQ(record.rootfs, rootfs);
  struct stat opened{};
  struct stat named{};
  ASSERT_EQ(::fstat(record.rootfs.sourceFile->get(), &opened), 0);
  ASSERT_EQ(::stat(rootfs.source.c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_TRUE(record.networking);
  const runtime::ContainerConfiguration& c = record.configuration;
  // The boot log goes to the runtime as the boot opened it.
  struct stat bootLog{};
  struct stat bootLogNamed{};
  ASSERT_TRUE(c.bootLog && ::fstat(c.bootLog->get(), &bootLog) == 0);
  ASSERT_EQ(::stat((containerFolder() / "bootlog.log").c_str(), &bootLogNamed), 0);
  EXPECT_EQ(bootLog.st_ino, bootLogNamed.st_ino);
  EXPECT_EQ(c.hostname, "web");
  EXPECT_EQ(c.hosts, runtime::defaultHosts());
  // An empty command keeps the image's arguments.
  EXPECT_EQ(c.process.args, std::vector<std::string>{"/bin/sh"});
  EXPECT_EQ(c.process.cwd, "/srv");
  EXPECT_EQ(c.process.user, (runtime::ProcessUser{.uid = 1000, .gid = 50}));
  // The environment is exactly envVars, in the order given.
  EXPECT_EQ(c.process.env, (std::vector<std::string>{"PATH=/custom", "FOO=1"}));
  // Containers share the host's kernel: no capability beyond the default set.
  EXPECT_TRUE(c.process.capabilities.empty());
  EXPECT_EQ(namedMounts(c.mounts), (std::vector<runtime::Mount>{
                          runtime::Mount::bind((root.path() / "instance" / "data" / "pgdata").string(),
                                               "/var/lib/data", false),
                          runtime::Mount::bind(absolute.string(), "/shared", true)}));
  // Neither source folder existed before, so the boot has made both, the one outside the
  // instance's data included.
  EXPECT_TRUE(fs::is_directory(root.path() / "instance" / "data" / "pgdata"));
  EXPECT_TRUE(fs::is_directory(absolute));

  auto withCommand = params();
  withCommand.containerConfig.command = std::vector<std::string>{"serve", "--port", "80"};
  withCommand.envVars = {{"FOO", "2"}};
  boot(withCommand);
  // A given command takes the place of the image's arguments as a whole; "/bin/sh" is not kept in
  // front of it.
  EXPECT_EQ(configuration().process.args, (std::vector<std::string>{"serve", "--port", "80"}));
}

TEST_F(ContainerBootTest, TheRootFilesystemIsCopiedOnceAndInitFilesAtEveryBoot) {
  auto p = params();
  // Both volumes cover /etc/app/conf.yml. The deeper one has to win, as it would in the container,
  // so the file belongs at data/app/conf.yml and not under data/etc. The trailing slash checks
  // that mount paths are matched without regard to it.
  p.containerConfig.volumes = {VolumeMount{"etc", "/etc", false}, VolumeMount{"app", "/etc/app/", false}};
  p.containerConfig.createDirectories = {"seeded/inner"};
  // Two of these can't be placed: "missing" has no content in the template and /opt/uncovered lies
  // under no volume. Each is logged and skipped, and the boot goes on.
  p.containerConfig.initFiles = {InitFile{"conf.yml", "/etc/app/conf.yml"}, InitFile{"missing", "/etc/x"},
                                 InitFile{"conf.yml", "/opt/uncovered"}};
  p.loadedTemplate.initFileContents = {{"conf.yml", "port: 80\n"}};
  const fs::path initFile = root.path() / "instance" / "data" / "app" / "conf.yml";

  ::testing::internal::CaptureStderr();
  boot(p);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Init file not found in template: missing"), std::string::npos);
  EXPECT_NE(log.find("No volume mount for init file: /opt/uncovered"), std::string::npos);
  EXPECT_EQ(readFile(initFile), "port: 80\n");
  EXPECT_TRUE(fs::is_directory(root.path() / "instance" / "data" / "seeded" / "inner"));
  ASSERT_TRUE(fs::exists(containerFolder() / "rootfs.ext4"));
  // No unfinished copy may stay behind under the partial name once the boot is over.
  EXPECT_FALSE(fs::exists(containerFolder() / "rootfs.ext4.partial"));
  EXPECT_EQ(unpacker->calls().size(), 1u);

  // The container's own changes to its root filesystem survive; init files
  // are the template's again.
  std::ofstream(containerFolder() / "rootfs.ext4", std::ios::app) << "written by the container";
  // Changes the init file the way a running container might, to show that the next boot puts the
  // template's content back.
  std::ofstream(initFile) << "edited";
  peer->markStarting(kInstance);
  boot(p);
  EXPECT_NE(readFile(containerFolder() / "rootfs.ext4").find("written by the container"), std::string::npos);
  EXPECT_EQ(readFile(initFile), "port: 80\n");

  // Removing the file is what makes a boot copy the image afresh; the marker appended above has to
  // be gone afterwards.
  fs::remove(containerFolder() / "rootfs.ext4");
  boot(p);
  // Has to stand beside the next check, since a missing file would read as empty and pass it.
  EXPECT_TRUE(fs::exists(containerFolder() / "rootfs.ext4"));
  EXPECT_EQ(readFile(containerFolder() / "rootfs.ext4").find("written by the container"), std::string::npos);

  // A link in its place (to another app's image, say) is neither followed
  // nor replaced.
  const fs::path other = root.path() / "other.ext4";
  std::ofstream(other) << "another app's image";
  fs::remove(containerFolder() / "rootfs.ext4");
  fs::create_symlink(other, containerFolder() / "rootfs.ext4");
  peer->markStarting(kInstance);
  const ContainerError error = bootError(p);
  EXPECT_NE(std::string(error.what()).find((containerFolder() / "rootfs.ext4").string() + " is a symbolic link"),
            std::string::npos)
      << error.what();
  EXPECT_TRUE(fs::is_symlink(containerFolder() / "rootfs.ext4"));
  // Shows that the copy didn't go through the link into the file behind it.
  EXPECT_EQ(readFile(other), "another app's image");
}

TEST_F(ContainerBootTest, ALinkInPlaceOfTheContainersOrTheDataFolderFailsTheBootNamingIt) {
  const fs::path outside = root.path() / "outside";
  fs::create_directories(outside);
  auto p = params();
  p.containerConfig.volumes = {VolumeMount{"www", "/www", false}};
  // One link stands where the container's own folder belongs, the other where the data of its
  // volumes does. The boot makes both folders itself, so each is a place where it could end up
  // writing elsewhere.
  for (const fs::path& link : {containerFolder(), root.path() / "instance" / "data"}) {
    SCOPED_TRACE(link);
    // Clears what an earlier boot or SetUp may have made, since a link can't be created over an
    // existing folder.
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    peer->markStarting(kInstance);
    const ContainerError error = bootError(p);
    EXPECT_NE(std::string(error.what()).find(link.string() + " is a symbolic link"), std::string::npos)
        << error.what();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_empty(outside));
    // Removes the link itself and not its target, so the second round fails on its own link and
    // not on this one.
    fs::remove(link);
  }
}

// What a container may have left where the boot makes a folder or writes a
// file: containers write into their volumes at any time.
enum class Planted { linkToAFileOutside, linkedParentFolder, fifo, linkToAFolderOutside };

// Puts four kinds of obstacle in three places, an init file, a volume folder and a seed folder,
// which makes twelve boots. After each one the outside tree has to be unchanged, whether the boot
// went through or not.
TEST_F(ContainerBootTest, NothingTheBootWritesFollowsALinkOrOpensAFifo) {
  const fs::path data = root.path() / "instance" / "data";
  const fs::path outside = root.path() / "outside";
  const fs::path secret = outside / "secret";
  const fs::path outsideFolder = outside / "folder";
  auto p = params();
  p.containerConfig.volumes = {VolumeMount{"vols/www", "/www", false}};
  p.containerConfig.createDirectories = {"seeds/cache"};
  p.containerConfig.initFiles = {InitFile{"style.css", "/www/css/style.css"}};
  p.loadedTemplate.initFileContents = {{"style.css", "body {}\n"}};
  const fs::path initFile = data / "vols" / "www" / "css" / "style.css";
  const fs::path volume = data / "vols" / "www";
  const fs::path seed = data / "seeds" / "cache";
  const runtime::Mount volumeMount = runtime::Mount::bind(volume.string(), "/www", false);

  const struct {
    Planted planted;
    const char* name;
  } plantings[] = {{Planted::linkToAFileOutside, "a link to a file outside"},
                   {Planted::linkedParentFolder, "a linked parent folder"},
                   {Planted::fifo, "a FIFO"},
                   {Planted::linkToAFolderOutside, "a link to a folder outside"}};
  for (const fs::path& target : {initFile, volume, seed}) {
    for (const auto& [planted, name] : plantings) {
      const std::string label = target.string() + ", " + name;
      // Both trees are built anew for each combination, so that an obstacle or a file from the
      // round before can't decide the result.
      fs::remove_all(data);
      fs::remove_all(outside);
      fs::create_directories(outsideFolder);
      std::ofstream(secret) << "host secret";
      fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
      fs::create_directories(target.parent_path());
      switch (planted) {
        case Planted::linkToAFileOutside:
          fs::create_symlink(secret, target);
          break;
        case Planted::linkedParentFolder:
          // The parent was made just above and is still empty, so a plain remove is enough to free
          // its name for the link.
          fs::remove(target.parent_path());
          fs::create_directory_symlink(outsideFolder, target.parent_path());
          break;
        case Planted::fifo:
          ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << label;
          break;
        case Planted::linkToAFolderOutside:
          fs::create_directory_symlink(outsideFolder, target);
          break;
      }

      peer->markStarting(kInstance);
      std::shared_ptr<runtime::ContainerHandle> handle;
      std::string failure;
      try {
        handle = boot(p);
      } catch (const ContainerFolderError& error) {
        failure = error.what();
      }

      // Nothing outside changed.
      EXPECT_EQ(readFile(secret), "host secret") << label;
      EXPECT_TRUE(fs::is_empty(outsideFolder)) << label;
      // The tree outside holds the file and the folder made above, so a third entry would be
      // something the boot wrote there.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2) << label;
      // A link or FIFO in an init file's place is replaced; one on the way
      // to a folder or in a folder's place ends the boot naming the path,
      // before any container is made.
      if (target == initFile && planted != Planted::linkedParentFolder) {
        EXPECT_TRUE(handle) << label << ": " << failure;
        // Asks for the status without following links: a link left in place that leads to a
        // regular file would otherwise pass.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(initFile))) << label;
        EXPECT_EQ(readFile(initFile), "body {}\n") << label;
        EXPECT_EQ(namedMounts(configuration().mounts), std::vector<runtime::Mount>{volumeMount}) << label;
      } else {
        const std::string what = target == volume ? "volume folder" : target == seed ? "seed folder" : "init file";
        EXPECT_FALSE(handle) << label;
        // rfind with position 0 tests for a prefix, so the message has to begin with the kind of
        // folder or file and its path; the system's reason after the colon is left open.
        EXPECT_EQ(failure.rfind("Cannot make the " + what + " " + target.string() + ": ", 0), 0u)
            << label << ": " << failure;
        // An earlier round may have booted this same id successfully, so its record has to be gone
        // by now as well.
        EXPECT_FALSE(fakeRuntime->containerRecord(kContainer)) << label;
      }
    }
  }
}

TEST_F(ContainerBootTest, ARewrittenInitFileKeepsItsOwnerAndMode) {
  auto p = params();
  p.containerConfig.volumes = {VolumeMount{"www", "/www", false}};
  p.containerConfig.initFiles = {InitFile{"style.css", "/www/style.css"}};
  p.loadedTemplate.initFileContents = {{"style.css", "body {}\n"}};
  const fs::path initFile = root.path() / "instance" / "data" / "www" / "style.css";
  boot(p);
  struct stat status{};
  ASSERT_EQ(::stat(initFile.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions; 0644 is the mode of an init file
  // that didn't exist before.
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  // Giving a file to another user takes root rights or CAP_CHOWN, so the test can't pass without
  // them. Owner and group get different numbers to catch a mix-up of the two.
  ASSERT_EQ(::chown(initFile.c_str(), 1000, 1001), 0);
  ASSERT_EQ(::chmod(initFile.c_str(), 0640), 0);
  // Truncates the file in place, which keeps its owner and mode, so what is read after the boot is
  // the boot's doing.
  std::ofstream(initFile) << "edited";
  peer->markStarting(kInstance);
  boot(p);
  ASSERT_EQ(::stat(initFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(status.st_uid, 1000u);
  EXPECT_EQ(status.st_gid, 1001u);
  EXPECT_EQ(readFile(initFile), "body {}\n");
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(initFile.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ContainerBootTest, ChecksRunOnTheContainersAddressWhenItHasOne) {
  auto p = params();
  p.containerConfig.healthChecks = {commandCheck()};
  boot(p);
  // The double hands out this address by default; the boot stores it under the container's id, not
  // its name.
  EXPECT_EQ(peer->containerIPs().at(kContainer), "192.168.64.2");
  EXPECT_EQ(fakeRuntime->callCount(kContainer, ContainerCallKind::exec), 1);

  auto elsewhere = params();
  elsewhere.containerId = "i-1-other";
  // Leaves the container without an address. The boot still succeeds, but its health checks are
  // skipped, as the exec count of 0 shows.
  fakeRuntime->container("i-1-other").interfaces.clear();
  elsewhere.containerConfig.healthChecks = {commandCheck()};
  boot(elsewhere);
  EXPECT_FALSE(peer->containerIPs().contains("i-1-other"));
  EXPECT_EQ(fakeRuntime->callCount("i-1-other", ContainerCallKind::exec), 0);
}

TEST_F(ContainerBootTest, AFailedBootStopsAndDeletesItsContainerAndKeepsItsError) {
  struct Case {
    const char* name;
    std::function<void(runtime::testing::ContainerScript&)> script;
    // Compared only when a ContainerError comes out. The first three rows fail with a
    // std::runtime_error and fill this with a value that is never looked at.
    ContainerError::Kind kind;
    std::string text;
    // Stop calls expected on the container: none if the manager's create fails, because there is
    // no handle to stop yet, and one for a failure at a later step.
    int stops;
  };
  const auto failure = [](const char* text) { return std::make_exception_ptr(std::runtime_error(text)); };
  // The rows follow the steps of a boot in order. The scripted errors have to come out with their
  // own text, so the clean-up must not replace them with an error of its own.
  const std::vector<Case> cases = {
      {"manager's create", [&](auto& s) { s.createContainerFailure = failure("no room"); },
       ContainerError::Kind::unsupportedPlatform, "no room", 0},
      {"handle's create", [&](auto& s) { s.createFailure = failure("bad config"); },
       ContainerError::Kind::unsupportedPlatform, "bad config", 1},
      {"start", [&](auto& s) { s.startFailure = failure("exec format error"); },
       ContainerError::Kind::unsupportedPlatform, "exec format error", 1},
      {"check", [](auto& s) { s.scriptExec = [](runtime::testing::ProcessScript& p) { p.exitCode = 1; }; },
       ContainerError::Kind::healthCheckFailed, "Health check failed for container: web", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's index, found by pointer difference, gives each case its own id, as in "i-1-0", so
    // the call counts start from zero.
    const std::string id = std::string("i-1-") + std::to_string(&c - cases.data());
    c.script(fakeRuntime->container(id));
    auto p = params();
    p.containerId = id;
    p.containerConfig.healthChecks = {commandCheck()};
    try {
      boot(p);
      ADD_FAILURE() << "the boot succeeded";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.what(), c.text);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.text);
    }
    EXPECT_EQ(fakeRuntime->callCount(id, ContainerCallKind::stop), c.stops);
    // The stale record's delete before the create, and the clean-up's.
    EXPECT_EQ(fakeRuntime->callCount(id, ContainerCallKind::deleteContainer), 2);
    // Holds for the failed check too, where the container had been created and started.
    EXPECT_FALSE(fakeRuntime->containerRecord(id));
  }
  // The failed check marked the container.
  EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("web"), ContainerState::error);
}

// Holds a boot at three points and cancels it there. The gate opens only after the cancel, so the
// held call itself succeeds and the boot has to notice the cancellation afterwards.
TEST_F(ContainerBootTest, AStopDuringTheBootStopsAndDeletesTheContainer) {
  struct Case {
    const char* name;
    // Takes the id because the gates belong to the double's script for one container, and that id
    // is put together only in the loop.
    std::function<runtime::testing::Gate&(const std::string& id)> gate;
  };
  const std::vector<Case> cases = {
      {"create", [&](const std::string& id) -> runtime::testing::Gate& { return fakeRuntime->container(id).createGate; }},
      {"start", [&](const std::string& id) -> runtime::testing::Gate& { return fakeRuntime->container(id).startGate; }},
      {"checks", [&](const std::string& id) -> runtime::testing::Gate& { return fakeRuntime->container(id).execGate; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("i-1-") + c.name;
    runtime::testing::Gate& gate = c.gate(id);
    // Closed before the boot is spawned, or the boot could run past the point where it should be
    // held.
    gate.close();
    peer->markStarting(kInstance);
    auto p = params();
    p.containerId = id;
    p.containerConfig.healthChecks = {commandCheck()};
    auto booting = spawn(peer->bootContainer(p));
    // Makes sure the boot has reached the gated call, so the cancel falls inside that step and not
    // before it.
    gate.waitUntilParked();
    peer->cancelStartup(kInstance);
    gate.open();
    try {
      booting.get();
      ADD_FAILURE() << "the boot succeeded";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.kind(), ContainerError::Kind::startFailed);
      // A cancelled start names the instance, "i-1", while a container's own failure names the
      // container, as in "web".
      EXPECT_EQ(std::string(error.what()), "Failed to start container i-1: Startup was cancelled");
    }
    EXPECT_EQ(fakeRuntime->callCount(id, ContainerCallKind::stop), 1);
    // The delete of a stale record before the create finds nothing here, so the one that succeeds
    // is the clean-up's.
    EXPECT_EQ(fakeRuntime->successfulCallCount(id, ContainerCallKind::deleteContainer), 1);
  }
}

// The manager's create running a program that hangs (its network's ip):
// the start's stop ends it, and the boot fails as cancelled while nothing
// lets the call through.
TEST_F(ContainerBootTest, AStopEndsTheBootWhileTheManagersCreateHangs) {
  const std::string id = "i-1-web";
  runtime::testing::Gate& gate = fakeRuntime->container(id).createContainerGate;
  gate.close();
  peer->markStarting(kInstance);
  auto p = params();
  p.containerId = id;
  auto booting = spawn(peer->bootContainer(p));
  gate.waitUntilParked();
  // Unlike cancelStartup in the test before, this has to end the wait itself: the gate is still
  // closed while the boot is expected to finish.
  peer->stopStartup(kInstance);
  const bool ended = booting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Opened before the assertion, so that a failing test doesn't leave a boot parked in the runtime
  // double.
  gate.open();
  ASSERT_TRUE(ended) << "the boot waits for the manager's create";
  try {
    booting.get();
    ADD_FAILURE() << "the boot succeeded";
  } catch (const ContainerError& error) {
    EXPECT_EQ(std::string(error.what()), "Failed to start container i-1: Startup was cancelled");
  }
  EXPECT_FALSE(fakeRuntime->containerRecord(id));
}

TEST_F(ContainerBootTest, AContainerThatEndsDuringItsChecksFailsTheBootAtOnceNamingTheEnd) {
  struct Case {
    const char* name;
    // Exit status and, for a killed process, the signal. Signal 9 comes with status 137, which is
    // 128 + 9, and the message then names the signal instead of the status.
    runtime::InitEnd end;
    std::string text;
    // A clean exit with status 0 still fails the boot, but leaves the container stopped and not in
    // error.
    ContainerState state;
  };
  const std::vector<Case> cases = {
      {"exits 1", {1, std::nullopt}, "web exited with status 1 before it became healthy", ContainerState::error},
      {"exits 0", {0, std::nullopt}, "web exited with status 0 before it became healthy", ContainerState::stopped},
      {"killed", {137, 9}, "web was killed by signal 9 before it became healthy", ContainerState::error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("i-1-") + std::to_string(&c - cases.data());
    // The check's command never ends: only the container's end ends the wait.
    fakeRuntime->container(id).scriptExec = [](runtime::testing::ProcessScript& p) { p.neverExits = true; };
    auto p = params();
    p.containerId = id;
    p.containerConfig.healthChecks = {commandCheck()};
    auto booting = spawn(peer->bootContainer(p));
    // Waits until the check's command is running, so that the end falls into the checks and not
    // into an earlier step.
    eventually([&] { return fakeRuntime->callCount(id, ContainerCallKind::exec) == 1; });
    fakeRuntime->endContainer(id, c.end);
    // Bounded only so that a wait that never ends fails rather than hangs.
    ASSERT_EQ(booting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    try {
      booting.get();
      ADD_FAILURE() << "the boot succeeded";
    } catch (const ContainerError& error) {
      EXPECT_EQ(error.kind(), ContainerError::Kind::startFailed);
      EXPECT_EQ(std::string(error.what()), "Failed to start container web: " + c.text);
    }
    EXPECT_EQ(peer->instances().at(kInstance).containerStates.at("web"), c.state);
    // The process has ended by itself, but its container record remains and is still the boot's to
    // delete.
    EXPECT_EQ(fakeRuntime->successfulCallCount(id, ContainerCallKind::deleteContainer), 1);
  }
}

// The manager and the snapshot store are opened separately, so each row opens one and leaves out
// the other to see which of them the error names.
TEST_F(ContainerBootTest, ABootWithoutManagerOrSnapshotStoreFailsNamingWhatIsMissing) {
  struct Case {
    bool manager;
    bool snapshots;
    std::string text;
  };
  for (const Case& c : {Case{false, true, "Container manager not initialized"},
                        Case{true, false, "Snapshot store not initialized"}}) {
    SCOPED_TRACE(c.text);
    peer.reset();
    // Lets go of the old service before another is created over the same data root.
    service.reset();
    service = ContainerService::create(dataRoot(), dependencies());
    peer = std::make_unique<ContainerServiceTestPeer>(service);
    if (c.snapshots) run(peer->openSnapshotStore());
    if (c.manager) run(peer->ensureContainerManager());
    peer->markStarting(kInstance);
    const ContainerError error = bootError(params());
    EXPECT_EQ(error.kind(), ContainerError::Kind::startFailed);
    EXPECT_EQ(std::string(error.what()), "Failed to start container web: " + c.text);
    // Both requirements are checked before the runtime is asked to create a container.
    EXPECT_EQ(fakeRuntime->callCount(kContainer, ContainerCallKind::createContainer), 0);
  }
}

TEST(HealthCheckTimeoutTest, TheLongestNeedPlusThirtySecondsAtLeastTwoMinutes) {
  // Starts from a complete check and replaces its four timings; the arguments are interval,
  // timeout, retries and start period, in this order.
  const auto check = [](std::int64_t interval, std::int64_t timeout, std::int64_t retries, std::int64_t start) {
    HealthCheckConfig c = commandCheck();
    c.intervalSeconds = interval;
    c.timeoutSeconds = timeout;
    c.retries = retries;
    c.startPeriodSeconds = start;
    return c;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<HealthCheckConfig> checks;
    std::int64_t seconds;
  };
  // A check of (30, 10, 3, 60) needs 190 seconds, and 30 more make 220. Several checks don't add
  // up: the longest of the three decides, so that row gives 220 again. No checks at all, or short
  // ones, get the floor of 120. Where the sum or product would overflow, the result stays at the
  // largest int64 instead of wrapping to a small or negative timeout.
  const std::vector<Case> cases = {
      {{}, 120},
      {{check(30, 10, 3, 60)}, 220},
      {{check(5, 5, 2, 0)}, 120},
      {{check(5, 5, 2, 0), check(30, 10, 3, 60), check(10, 10, 1, 0)}, 220},
      {{check(kMax, 10, 3, 60)}, kMax},
      {{check(10, kMax, kMax, kMax)}, kMax},
  };
  for (const Case& c : cases) {
    ContainerConfig config;
    config.healthChecks = c.checks;
    // Called on the class, so these cases need neither a service nor the fixture.
    EXPECT_EQ(ContainerService::healthCheckTimeout(config).count(), c.seconds);
  }
}

}  // namespace
}  // namespace mirn::testing
