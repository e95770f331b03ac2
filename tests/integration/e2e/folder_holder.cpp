/*
 * Reads an engine's mounts and loop devices from /proc and /sys, and keeps a folder busy with a
 * process started in the engine's mount namespace. The constructor waits for that process to print
 * its pid, which letGo uses to enter the namespace again.
 */
#include "e2e/folder_holder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "proc_files.h"
#include "runtime/linux/mount_table.h"

namespace mirn::testing {

std::string rootFilesystemMount(const EngineHarness& harness) {
  const std::string table = procFileText("/proc/" + std::to_string(harness.enginePid()) + "/mountinfo").value_or("");
  std::vector<std::string> found;
  for (const auto& entry : runtime::parseMountInfo(table)) {
    if (entry.mountPoint.ends_with("/rootfs") && entry.source.starts_with("/dev/loop")) {
      found.push_back(entry.mountPoint);
    }
  }
  // A wrong count fails the test but still returns: the first match, or an empty string.
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? std::string() : found.front();
}

std::vector<std::string> loopDevicesOf(const EngineHarness& harness) {
  std::vector<std::string> devices;
  std::error_code error;
  // With `error` passed, a /sys/block that cannot be opened gives an empty list instead of
  // throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", error)) {
    const std::string backing = runtime::readTextFile((entry.path() / "loop" / "backing_file").string());
    // The kernel gives the backing file's path with its links resolved.
    if (backing.starts_with(std::filesystem::weakly_canonical(harness.dataRoot()).string() + "/")) {
      devices.push_back(entry.path().filename());
    }
  }
  return devices;
}

FolderHolder::FolderHolder(const EngineHarness& harness, const std::string& folder) : folder_(folder) {
  // Each exec keeps the pid, so the one `$$` prints becomes that of sleep.
  program_ = harness.startShell("exec nsenter -t " + std::to_string(harness.enginePid()) + " -m -- sh -c 'cd " +
                                folder + " && echo ready $$ && exec sleep 600'");
  holding_ = program_->waitForOutput("ready ", std::chrono::seconds(30));
  const std::string out = program_->out();
  // From "ready 4242\n" this takes 10 - 0 - 6 = 4 characters at offset 6: "4242".
  if (holding_) pid_ = out.substr(out.find("ready ") + 6, out.find('\n') - out.find("ready ") - 6);
  EXPECT_TRUE(holding_) << program_->err();
}

void FolderHolder::letGo(const EngineHarness* harness, bool unmount) {
  if (!holding_) return;
  if (unmount && harness) {
    // Must precede the kill: nsenter needs the pid alive, and -l detaches the mount although the
    // folder is busy.
    harness->shell("nsenter -t " + pid_ + " -m -- umount -l " + folder_);
  }
  program_->signalAndWait(SIGKILL);
  holding_ = false;
}

}  // namespace mirn::testing
