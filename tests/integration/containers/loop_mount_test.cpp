// One image file reached by several names (hard links), mounted from several
// threads at once as the starts of several containers do: it is attached to
// one loop device only, every other mount fails naming that device, and the
// release of one mount never takes another's attachment of the same file for
// its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "registry/test_registry.h"
#include "runtime/errors.h"
#include "runtime/linux/loop_mount.h"

namespace mirn::testing {
namespace {

namespace fs = std::filesystem;
using runtime::LoopMount;

constexpr int kNames = 6;

class SharedImageMounts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    // As the kernel shows the files and the mounts: whatever links lead to it.
    folder_ = fs::canonical(makeTemporaryFolder("mirn-shared-image"));
    const fs::path image = folder_ / "image-0.ext4";
    runChecked({"/usr/sbin/mke2fs", "-q", "-F", "-t", "ext4", image.string(), "8M"});
    for (int name = 0; name < kNames; ++name) {
      const fs::path link = folder_ / ("image-" + std::to_string(name) + ".ext4");
      if (name > 0) fs::create_hard_link(image, link);
      images_.push_back(link.string());
      const fs::path root = folder_ / ("root-" + std::to_string(name));
      fs::create_directory(root);
      roots_.push_back(root.string());
    }
  }

  void TearDown() override {
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  // Loop devices whose file is in this test's folder ("/dev/loop3").
  std::vector<std::string> ownDevices() const {
    std::vector<std::string> devices;
    for (const runtime::AttachedLoopDevice& device : runtime::attachedLoopDevices()) {
      if (device.backingFile.starts_with(folder_.string() + "/")) devices.push_back(device.device);
    }
    return devices;
  }

  std::unique_ptr<LoopMount> mount(int name) const {
    return std::make_unique<LoopMount>(images_[name], -1, roots_[name], "ext4", "");
  }

  fs::path folder_;
  std::vector<std::string> images_;
  std::vector<std::string> roots_;
};

TEST_F(SharedImageMounts, MountsAtOnceAttachTheFileOnce) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<LoopMount>> mounted(kNames);
    std::vector<std::string> refused(kNames);
    std::latch ready(kNames);
    std::vector<std::thread> threads;
    for (int name = 0; name < kNames; ++name) {
      threads.emplace_back([&, name] {
        ready.arrive_and_wait();
        try {
          mounted[name] = mount(name);
        } catch (const runtime::RuntimeError& error) {
          refused[name] = error.what();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<std::string> devices = ownDevices();
    ASSERT_EQ(devices.size(), 1u);
    std::vector<int> winners;
    for (int name = 0; name < kNames; ++name) {
      if (mounted[name]) winners.push_back(name);
    }
    ASSERT_EQ(winners.size(), 1u);
    EXPECT_EQ(mounted[winners.front()]->device(), devices.front());
    // Each other mount names the device and where the winner mounts it,
    // whether or not its mount is done yet.
    for (int name = 0; name < kNames; ++name) {
      if (mounted[name]) continue;
      EXPECT_NE(refused[name].find(images_[name] + " is still attached to " + devices.front() + ", "),
                std::string::npos)
          << refused[name];
      EXPECT_NE(refused[name].find("mounted on " + roots_[winners.front()]), std::string::npos) << refused[name];
    }
    mounted.clear();
    EXPECT_EQ(ownDevices(), std::vector<std::string>{});
  }
}

TEST_F(SharedImageMounts, AReleaseNamesOnlyItsOwnAttachment) {
  // Between one mount's unmount and its look at what stays attached, another
  // name of the file is mounted, as a start on another thread may: often on
  // the device just let go.
  std::unique_ptr<LoopMount> first = mount(0);
  first->unmount();
  const std::unique_ptr<LoopMount> second = mount(1);
  EXPECT_EQ(first->stillAttached(), std::nullopt);
  EXPECT_EQ(ownDevices(), std::vector<std::string>{second->device()});
  first.reset();
  EXPECT_EQ(ownDevices(), std::vector<std::string>{second->device()});

  // Held open elsewhere, a mount's own device outlives its unmount, and is
  // named until it is let go.
  UniqueFd holder(::open(second->device().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder.valid());
  second->unmount();
  const std::optional<std::string> stayed = second->stillAttached();
  ASSERT_TRUE(stayed.has_value());
  EXPECT_NE(stayed->find("the loop device " + second->device() + " stays attached to " + images_[1]),
            std::string::npos)
      << *stayed;
  holder.reset();
  EXPECT_EQ(second->stillAttached(), std::nullopt);
  EXPECT_EQ(ownDevices(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirn::testing
