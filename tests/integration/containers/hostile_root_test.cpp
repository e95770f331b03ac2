// Containers and images that work against the engine, on the instance
// manager over the Linux runtime with the loopback registry as docker.io's
// mirror: a volume folder swapped for a link between the engine's check and
// the container's create, a FIFO on the PATH of a container's own root, and
// an /etc/passwd that is a device node or grown far past what the engine
// reads.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "containers/busybox_image.h"
#include "containers/container_support.h"
#include "containers/instance_manager_support.h"
#include "engine/container_service/container_service.h"
#include "logic/registry_mirror.h"
#include "registry/test_registry.h"
#include "runtime/linux/image_process.h"
#include "runtime/linux/linux_runtime.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Only keeps a fault from stalling the run; nothing here is timed.
constexpr seconds kStepLimit{120};

void writeTemplate(const fs::path& catalog, const std::string& id, const std::string& compose) {
  fs::create_directories(catalog / id / "mirn-compose");
  std::ofstream(catalog / id / "manifest.yaml") << "id: " << id << "\nname: " << id << "\ndescription: d\nicon: i.png\n";
  std::ofstream(catalog / id / "mirn-compose" / "v1.0.yaml") << compose;
}

// The process's peak resident size in KiB (VmHWM).
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HostileRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "needs root";
    RegistryMirror::set("docker.io", "http://" + busyboxImage().registryHost);
    root_ = makeTemporaryFolder("mirn-hostile-root");
    catalog_ = makeTemporaryFolder("mirn-hostile-catalog");
    writeTemplate(catalog_, "nested",
                  "services:\n"
                  "  a:\n"
                  "    image: busybox:1.35\n"
                  "    command: [\"sleep\", \"3600\"]\n"
                  "    volumes:\n"
                  "      - ./data:/data\n"
                  "  b:\n"
                  "    image: busybox:1.35\n"
                  "    command: [\"sleep\", \"3600\"]\n"
                  "    volumes:\n"
                  "      - ./data/sub:/x\n"
                  "    depends_on:\n"
                  "      - a\n");
    // Its PATH looks in /usr/local/bin first, where the image has nothing.
    writeTemplate(catalog_, "fifo",
                  "services:\n"
                  "  app:\n"
                  "    image: busybox:1.35\n"
                  "    command: [\"sleep\", \"3600\"]\n"
                  "    environment:\n"
                  "      PATH: /usr/local/bin:/bin\n");
    writeTemplate(catalog_, "plain",
                  "services:\n"
                  "  app:\n"
                  "    image: busybox:1.35\n"
                  "    command: [\"sleep\", \"3600\"]\n");
    writeTemplate(catalog_, "devpasswd",
                  "services:\n"
                  "  app:\n"
                  "    image: busybox-devpasswd:1\n"
                  "    command: [\"sleep\", \"3600\"]\n"
                  "    environment:\n"
                  "      HOME: /\n");
    // The image names User www; the container runs as root.
    writeTemplate(catalog_, "bigpasswd",
                  "services:\n"
                  "  app:\n"
                  "    image: busybox-user:1\n"
                  "    user: \"0\"\n"
                  "    command: [\"sleep\", \"3600\"]\n");
    runtime_ = std::make_shared<runtime::LinuxRuntime>(root_.string());
    ContainerService::Dependencies deps =
        linuxDependencies(events_.get_executor(), runtimePool_, runtime_, root_ / "snapshot-base");
    deps.catalog = CatalogLoader(catalog_);
    // The seam between the instance manager's folder checks and the
    // container's create.
    deps.runtime = hookedRuntime(runtime_, {.beforeCreate = [this](const std::string& key) {
                                   if (beforeCreate_) beforeCreate_(key);
                                 }});
    service_ = ContainerService::create(root_, std::move(deps));
    within(service_->initialize(), "initialize()");
  }
  void TearDown() override {
    for (const std::string& id : instances_) {
      try {
        within(service_->removeInstance(id, true), "the removal of " + id);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "removing " << id << ": " << error.what();
      }
    }
    service_.reset();
    events_.join();
    runtimePool_.join();
    // As the engine's clean end: nothing of this data root stays in /run.
    runtime_->removeEmptyFolders();
    RegistryMirror::remove("docker.io");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::remove_all(catalog_, ignored);
  }

  // Runs `work` on the event loop. Work that does not end within the step
  // limit cannot be cancelled from here (a runtime thread may be stuck in
  // the kernel): the binary ends, a failure instead of a run that waits for
  // ever.
  template <class T>
  T within(asio::awaitable<T> work, const std::string& what) {
    std::future<T> done = asio::co_spawn(events_, std::move(work), asio::use_future);
    if (done.wait_for(kStepLimit) != std::future_status::ready) {
      std::fprintf(stderr, "%s did not end within %lld s; giving up\n", what.c_str(),
                   static_cast<long long>(kStepLimit.count()));
      std::fflush(stderr);
      std::abort();
    }
    return done.get();
  }

  fs::path create(const std::string& templateId, const std::string& id) {
    const fs::path folder = root_ / "apps" / id;
    within(service_->createInstance(templateId, "", id, id, folder.string(), {}, {}), "the creation of " + id);
    instances_.push_back(id);
    return folder;
  }

  // The text of the start's failure; empty when the instance started.
  std::string startFailure(const std::string& id) {
    try {
      const AppInstance started = within(service_->startInstance(id), "the start of " + id);
      EXPECT_EQ(started.state, InstanceState::running) << id;
      return "";
    } catch (const std::exception& error) {
      return error.what();
    }
  }

  std::string run(const std::string& id, const std::string& container, std::vector<std::string> command) {
    const ExecResult result = within(service_->execCommand(id, container, std::move(command)), "an exec in " + id);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return result.standardOutput;
  }

  asio::thread_pool events_{1};
  asio::thread_pool runtimePool_{4};
  fs::path root_;
  fs::path catalog_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
  std::shared_ptr<ContainerService> service_;
  std::function<void(const std::string&)> beforeCreate_;
  std::vector<std::string> instances_;
};

TEST_F(HostileRootTest, AVolumeFolderSwappedForALinkBeforeTheCreateIsNotFollowed) {
  const fs::path folder = create("nested", "n1");
  const fs::path inner = folder / "data" / "data" / "sub";
  fs::create_directories(inner);
  std::ofstream(inner / "original.txt") << "original\n";
  const fs::path host = root_ / "host-folder";
  fs::create_directories(host);
  std::ofstream(host / "host.txt") << "host\n";
  // What a container of `a` could do through /data: the checked folder
  // moves away and a link to a host folder takes its name.
  beforeCreate_ = [folder, inner, host](const std::string& key) {
    if (key != "n1-b") return;
    fs::rename(inner, folder / "data" / "data" / "checked");
    fs::create_symlink(host, inner);
  };

  ASSERT_EQ(startFailure("n1"), "");
  EXPECT_EQ(run("n1", "b", {"ls", "/x"}), "original.txt\n");
  run("n1", "b", {"touch", "/x/from-b"});
  EXPECT_TRUE(fs::exists(folder / "data" / "data" / "checked" / "from-b"));
  EXPECT_FALSE(fs::exists(host / "from-b"));

  // The folder bound for the runtime goes with the container.
  within(service_->removeInstance("n1", true), "the removal of n1");
  instances_.clear();
  expectNoContainerLeft(*runtime_, "n1-a");
  expectNoContainerLeft(*runtime_, "n1-b");
  EXPECT_TRUE(fs::exists(host / "host.txt"));
}

TEST_F(HostileRootTest, AFifoOnThePathNeitherBlocksAStartNorTakesTheRuntimesThreads) {
  // Four apps, as many as the runtime has threads, each with a FIFO planted
  // where its command is looked for first, and started again over it.
  const std::vector<std::string> ids{"f1", "f2", "f3", "f4"};
  for (const std::string& id : ids) {
    create("fifo", id);
    ASSERT_EQ(startFailure(id), "") << id;
    run(id, "app", {"sh", "-c", "mkdir -p /usr/local/bin && mkfifo /usr/local/bin/sleep"});
    EXPECT_EQ(run(id, "app", {"ls", "/usr/local/bin"}), "sleep\n");
    within(service_->stopInstance(id), "the stop of " + id);
  }
  std::vector<std::future<AppInstance>> starts;
  for (const std::string& id : ids) starts.push_back(asio::co_spawn(events_, service_->startInstance(id), asio::use_future));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (starts[i].wait_for(kStepLimit) != std::future_status::ready) {
      std::fprintf(stderr, "the second start of %s did not end; giving up\n", ids[i].c_str());
      std::abort();
    }
    EXPECT_EQ(starts[i].get().state, InstanceState::running) << ids[i];
  }
  for (const std::string& id : ids) within(service_->stopInstance(id), "the second stop of " + id);

  create("plain", "fifth");
  EXPECT_EQ(startFailure("fifth"), "");
}

TEST_F(HostileRootTest, ADeviceNodeAsPasswdIsAMissingFile) {
  create("devpasswd", "d1");
  // /etc/passwd is the character device of /dev/zero: read, it would never
  // end. As a missing file, the numeric User stands as it is. (HOME is set:
  // crun would look the user's home up in /etc/passwd itself.)
  ASSERT_EQ(startFailure("d1"), "");
  EXPECT_NE(run("d1", "app", {"grep", "Uid", "/proc/1/status"}).find("Uid:\t4242\t"), std::string::npos);
}

TEST_F(HostileRootTest, APasswdGrownPastTheBoundFailsTheStartWithoutTheEngineReadingIt) {
  create("bigpasswd", "p1");
  ASSERT_EQ(startFailure("p1"), "");
  run("p1", "app", {"truncate", "-s", "64M", "/etc/passwd"});
  within(service_->stopInstance("p1"), "the stop of p1");

  // Resets VmHWM to the present resident size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long peakBefore = peakResidentKiB();
  const std::string failure = startFailure("p1");
  const long grown = peakResidentKiB() - peakBefore;
  EXPECT_NE(failure.find("/etc/passwd"), std::string::npos) << failure;
  EXPECT_NE(failure.find("larger than 4 MiB"), std::string::npos) << failure;
  EXPECT_LT(grown * 1024, static_cast<long>(runtime::kMaxRootFileBytes)) << grown << " KiB";
}

}  // namespace
}  // namespace mirn::testing
