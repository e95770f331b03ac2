// The user's folders, after the XDG base-directory rules. None of these
// throws or creates anything.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mirn {

// What the folders below are worked out from: a process's environment
// variables and its real user (whose passwd entry gives the home when HOME is
// not set). This process's own, or one read from another process, so that
// the folders another program resolves for itself can be known.
struct FolderEnvironment {
  std::function<std::optional<std::string>(const char* name)> variable;
  uid_t user = 0;

  static FolderEnvironment ofThisProcess();
};

// $HOME when not empty, else the home of the real user's passwd entry, else "/".
std::filesystem::path homeDirectory();
std::filesystem::path homeDirectory(const FolderEnvironment& environment);

// $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME and $XDG_STATE_HOME when
// set to an absolute path (an empty or relative value is ignored), else
// ~/.local/share, ~/.cache, ~/.config and ~/.local/state.
std::filesystem::path applicationSupportDirectory();
std::filesystem::path applicationSupportDirectory(const FolderEnvironment& environment);
std::filesystem::path cachesDirectory();
std::filesystem::path configDirectory();
std::filesystem::path stateDirectory();

}  // namespace mirn
