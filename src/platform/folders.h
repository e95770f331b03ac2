// The user's folders, after the XDG base-directory rules. None of these
// throws or creates anything.
#pragma once

#include <filesystem>

namespace mirn {

// $HOME when not empty, else the home of the real user's passwd entry, else "/".
std::filesystem::path homeDirectory();

// $XDG_DATA_HOME, $XDG_CACHE_HOME, $XDG_CONFIG_HOME and $XDG_STATE_HOME when
// set to an absolute path (an empty or relative value is ignored), else
// ~/.local/share, ~/.cache, ~/.config and ~/.local/state.
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
std::filesystem::path configDirectory();
std::filesystem::path stateDirectory();

}  // namespace mirn
