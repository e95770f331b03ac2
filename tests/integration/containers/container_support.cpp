/*
 * Boots containers for tests, collects their output and checks that they leave nothing behind.
 * SetUp makes the runtime, then its network and manager; create and boot add a root file system,
 * two writers and a boot log per container; TearDown deletes the containers before their folders.
 * A CollectingWriter is shared by the side that writes and the test that waits, with one mutex and
 * one condition variable between them.
 */
#include "containers/container_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "containers/busybox_image.h"
#include "platform/regular_file_append.h"
#include "platform/unique_fd.h"
#include "registry/test_registry.h"
#include "runtime/linux/leftovers.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void CollectingWriter::write(std::span<const std::byte> bytes) {
  const std::lock_guard lock(mutex_);
  text_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Wakes waitFor, which searches the whole text again, so a needle split over two writes, "rea"
  // and then "dy", is still found.
  changed_.notify_all();
}

void CollectingWriter::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::string CollectingWriter::text() {
  const std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can read it while more output arrives.
  return text_;
}

bool CollectingWriter::closed() {
  const std::lock_guard lock(mutex_);
  return closed_;
}

bool CollectingWriter::waitFor(const std::string& needle, std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so text that is already there returns at once.
  // Closing the writer does not end this wait: without the needle it lasts for the full timeout.
  return changed_.wait_for(lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
}

bool CollectingWriter::waitClosed(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string addressOf(const runtime::NetworkInterface& interface) {
  return interface.ipv4Address.substr(0, interface.ipv4Address.find('/'));
}

// Called from SetUp and not from a constructor, so an override in a derived fixture takes effect.
runtime::LinuxRuntimeOptions ContainerTest::options() {
  runtime::LinuxRuntimeOptions options;
  options.stopGrace = 2s;
  return options;
}

void ContainerTest::SetUp() {
  // Skipping returns from SetUp with runtime_ null and dataRoot_ empty. TearDown still runs, which
  // is why it tests both.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  dataRoot_ = makeTemporaryFolder("mirn-containers");
  busyboxImage();
  runtime_ = std::make_unique<runtime::LinuxRuntime>(dataRoot_.string(), options());
  ASSERT_NO_THROW(runtime_->checkAvailable());
  network_ = runtime_->createNetwork();
  manager_ = runtime_->createManager(busyboxImage().store, network_);
}

void ContainerTest::TearDown() {
  if (runtime_) {
    runtime_->deleteAll();
    // The test's engine namespace goes with it.
    const std::string engineFolder = runtime_->host().engineFolder();
    // With something still mounted below, the removal would descend into that mount and delete its
    // contents, so the folder is then left in place.
    if (runtime::mountsBelow(engineFolder).empty()) fs::remove_all(engineFolder);
  }
  // Released in the reverse order of creation, and before the data root they work on is removed.
  manager_.reset();
  runtime_.reset();
  if (!dataRoot_.empty()) fs::remove_all(dataRoot_);
}

BootedContainer ContainerTest::create(const std::string& name, std::vector<std::string> args,
                                      const runtime::ConfigureContainer& extra) {
  return createFrom(*busyboxImage().record, name, std::move(args), extra);
}

BootedContainer ContainerTest::createFrom(const runtime::ImageRecord& record, const std::string& name,
                                          std::vector<std::string> args, const runtime::ConfigureContainer& extra) {
  BootedContainer booted;
  const fs::path folder = dataRoot_ / "containers" / name;
  booted.rootfs = folder / "rootfs.ext4";
  booted.bootLog = folder / "bootlog.log";
  // A second container of the same name gets the existing file with everything written to it
  // before.
  if (!fs::exists(booted.rootfs)) copySnapshot(booted.rootfs);
  booted.out = std::make_shared<CollectingWriter>();
  booted.err = std::make_shared<CollectingWriter>();
  fs::create_directories(folder);
  const auto bootLog = std::make_shared<const UniqueFd>(openRegularFileForAppending(booted.bootLog, O_CREAT));
  booted.handle = manager_->createContainer(
      name, record, runtime::Mount::block(booted.rootfs.string(), "ext4", "/"), true,
      [&](runtime::ContainerConfiguration& configuration) {
        configuration.process.args = args;
        configuration.process.stdoutWriter = booted.out;
        configuration.process.stderrWriter = booted.err;
        configuration.bootLog = bootLog;
        configuration.hostname = name;
        // Runs last, so a test can override any of the settings above.
        if (extra) extra(configuration);
      });
  return booted;
}

BootedContainer ContainerTest::boot(const std::string& name, std::vector<std::string> args,
                                    const runtime::ConfigureContainer& extra) {
  BootedContainer booted = create(name, std::move(args), extra);
  // Two separate steps: a test that needs the state between them calls create on the fixture and
  // drives the handle itself.
  booted.handle->create();
  booted.handle->start();
  return booted;
}

std::string ContainerTest::bootLogText(const std::string& name) {
  return runtime::readTextFile((dataRoot_ / "containers" / name / "bootlog.log").string());
}

std::optional<int> ContainerTest::initExitCode(const std::string& name) {
  const std::string text = bootLogText(name);
  const std::string marker = "exited with status ";
  // Takes the last match, since the log is kept by name and can hold several runs. "exited with
  // status 137" gives 137, as stoi stops at the first character that is not a digit; without a
  // match there is no exit code.
  const auto found = text.rfind(marker);
  if (found == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(found + marker.size()));
}

void ContainerTest::expectNothingLeft(const std::string& key) { expectNoContainerLeft(*runtime_, key); }

void expectNoContainerLeft(const runtime::LinuxRuntime& runtime, const std::string& key) {
  const auto& host = runtime.host();
  const std::string ociId = runtime::ContainerHost::ociIdFor(key);
  // Covers the whole engine folder, so a mount of another container of this runtime fails the
  // check too.
  EXPECT_TRUE(runtime::mountsBelow(host.engineFolder()).empty());
  EXPECT_FALSE(fs::exists(host.bundleFor(ociId)));
  EXPECT_FALSE(fs::exists(runtime::netnsPath(host.netnsNameFor(ociId))));
  EXPECT_FALSE(fs::exists("/sys/class/net/" + host.vethNameFor(ociId)));
  for (const auto& folder : host.cgroups().foldersOf(host.cgroupPathFor(ociId))) EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(host.ociRuntime()->stateRoot() + "/" + ociId));
  std::error_code error;
  // With an error code, a missing folder gives an empty iteration and not an exception: no folder
  // means no leases.
  for (const auto& lease : fs::directory_iterator(host.options().runRoot + "/ipam", error)) {
    // Other test processes lease under the same keys in their own namespaces.
    EXPECT_NE(runtime::readTextFile(lease.path()), host.engineNamespace() + " " + key + "\n") << lease.path();
  }
}

}  // namespace mirn::testing
