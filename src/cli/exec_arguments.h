// The arguments of `app exec`, read by hand: everything the command's own
// options do not claim belongs to the command to run, "-la" and "-o json"
// included, which an ordinary option parser would reject or take.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mirn::cli {

struct ExecArguments {
  std::string instance;
  // Without any "--": every one is dropped, wherever it stands.
  std::vector<std::string> command;
  bool interactive = false;
  bool tty = false;
  std::optional<std::string> container;
  bool help = false;

  friend bool operator==(const ExecArguments&, const ExecArguments&) = default;
};

// `arguments` are the words after `exec`. Before the first "--": "-i",
// "--interactive", "-t", clusters of only i and t ("-it"), "--container X",
// "--container=X" and "-h"/"--help" are exec's own; the first other word not
// starting with "-" is the instance; every other word is the command's. After
// a "--" every word is the command's, except that the first one is the
// instance when none was given. Throws UsageError for a missing instance or a
// "--container" without a value (unless help was asked for).
ExecArguments parseExecArguments(const std::vector<std::string>& arguments);

}  // namespace mirn::cli
