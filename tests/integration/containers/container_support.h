// Helpers for tests that run real crun containers: a writer that collects a
// container's output, a fixture with a runtime on a data root of its own, an
// HTTP probe and a check that a container left nothing on the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "containers/http_probe.h"
#include "runtime/container.h"
#include "runtime/linux/linux_runtime.h"

namespace mirn::testing {

class CollectingWriter : public runtime::Writer {
 public:
  void write(std::span<const std::byte> bytes) override;
  void close() override;

  std::string text();
  bool closed();
  // Waits until the text holds `needle`; false after `timeout`.
  bool waitFor(const std::string& needle, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits until the writer is closed; false after `timeout`.
  bool waitClosed(std::chrono::seconds timeout = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool closed_ = false;
};

// Asserts that nothing of container `key` of `runtime` remains on the host:
// no mount, bundle, network namespace, veth, cgroup, runtime state or lease.
void expectNoContainerLeft(const runtime::LinuxRuntime& runtime, const std::string& key);

// The address of an interface without its prefix length.
std::string addressOf(const runtime::NetworkInterface& interface);

struct BootedContainer {
  std::shared_ptr<runtime::ContainerHandle> handle;
  std::shared_ptr<CollectingWriter> out;
  std::shared_ptr<CollectingWriter> err;
  std::filesystem::path rootfs;
  std::filesystem::path bootLog;
};

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A runtime on a data root of its own.
  virtual runtime::LinuxRuntimeOptions options();

  // Creates container `name` running `args` from a fresh copy of the
  // snapshot (kept when it exists); `extra` changes the configuration.
  BootedContainer create(const std::string& name, std::vector<std::string> args,
                         const runtime::ConfigureContainer& extra = {});
  // The same for the image `record`, on a copy of the busybox snapshot.
  BootedContainer createFrom(const runtime::ImageRecord& record, const std::string& name, std::vector<std::string> args,
                             const runtime::ConfigureContainer& extra = {});
  BootedContainer boot(const std::string& name, std::vector<std::string> args,
                       const runtime::ConfigureContainer& extra = {});
  std::string bootLogText(const std::string& name);
  // What the init of `name` exited with, from its boot log.
  std::optional<int> initExitCode(const std::string& name);
  // Asserts that nothing of the container remains on the host.
  void expectNothingLeft(const std::string& key);

  std::filesystem::path dataRoot_;
  std::unique_ptr<runtime::LinuxRuntime> runtime_;
  std::shared_ptr<runtime::Network> network_;
  std::shared_ptr<runtime::ContainerManager> manager_;
};

}  // namespace mirn::testing
