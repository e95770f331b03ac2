// A process that keeps a folder busy in the engine's mount namespace, as an
// administrator's shell looking into an app's root filesystem would, and
// where the engine has its apps' root filesystems mounted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/engine_harness.h"

namespace mirn::testing {

// Where the engine has mounted the root filesystem of its only container.
std::string rootFilesystemMount(const EngineHarness& harness);

// Loop devices attached to files of the data root ("loop2").
std::vector<std::string> loopDevicesOf(const EngineHarness& harness);

// A shell in the engine's mount namespace whose working folder is
// `folder`. Letting go of it may unmount `folder` lazily in that namespace
// first (when it is still mounted there): the harness keeps the namespace of
// an engine that ended open, which no one else would, and the mount would
// stay there.
class FolderHolder {
 public:
  FolderHolder(const EngineHarness& harness, const std::string& folder);
  ~FolderHolder() { letGo(); }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;

  bool holding() const { return holding_; }
  void letGo(const EngineHarness* harness = nullptr, bool unmount = false);

 private:
  std::string folder_;
  std::unique_ptr<RunningProgram> program_;
  std::string pid_;
  bool holding_ = false;
};

}  // namespace mirn::testing
