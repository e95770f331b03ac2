// What every command that changes an instance's overrides does once the
// engine has taken the change: restart the instance or say how, then print
// the list the engine returned.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <iosfwd>
#include <string>

namespace mirn::cli {

struct OverrideKind {
  // "port", "env" or "resource", in the note on a needed restart.
  const char* word;
  // With --restart and no restart needed, table output first says that the
  // change was saved without one.
  bool hasNotRunningLine;
};

inline constexpr OverrideKind kPortOverrides{"port", false};
inline constexpr OverrideKind kEnvOverrides{"env", false};
inline constexpr OverrideKind kResourceOverrides{"resource", true};

struct OverrideChange {
  OverrideKind kind;
  bool restartRequired;
  bool restart;
  bool json;
  std::string instanceName;
  // The returned list in the chosen output format; never filtered.
  std::string printedList;
};

// `restartInstance` stops and then starts the instance; its failure ends the
// step with the "Restarting" line left unfinished. JSON output shows only the
// list, though the restart still happens.
asio::awaitable<void> completeOverrideChange(OverrideChange change, std::function<asio::awaitable<void>()> restartInstance,
                                             std::ostream& out);

}  // namespace mirn::cli
