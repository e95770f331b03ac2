// The child process of the leftovers test: an engine that starts two
// containers, says "ready" on stdout and waits to be killed.
#pragma once

#include <filesystem>
#include <string>

namespace mirn::testing {

inline constexpr const char* kLeftoverChildFlag = "--leftover-child";

// Where the engine keeps the root filesystem of container `name`, in one
// instance's folder.
inline std::filesystem::path leftoverRootfs(const std::filesystem::path& dataRoot, const std::string& name) {
  return dataRoot / "apps" / "leftover-1" / "containers" / name / "rootfs.ext4";
}

int runLeftoverChild(const std::string& dataRoot, const std::string& storeRoot, const std::string& reference);

}  // namespace mirn::testing
