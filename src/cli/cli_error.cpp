/*
 * Makes the tool's own failures, pairing a fixed kind with a message that leaves out the "Error: "
 * prefix, since reportFailure in cli_main.cpp puts it in front. Names and identifiers go in as
 * given; that same function turns the text into one printable line when it writes it.
 */
#include "cli/cli_error.h"

namespace mirn::cli {

CLIError CLIError::instanceNotFound(const std::string& identifier) {
  return {Kind::instanceNotFound, "Instance '" + identifier + "' not found."};
}

CLIError CLIError::ambiguousInstance(const std::string& identifier) {
  return {Kind::ambiguousInstance,
          "Ambiguous identifier '" + identifier + "' matches multiple instances. Use a more specific name or ID."};
}

CLIError CLIError::instanceAlreadyRunning(const std::string& name) {
  return {Kind::instanceAlreadyRunning, "Instance '" + name + "' is already running."};
}

CLIError CLIError::instanceAlreadyStopped(const std::string& name) {
  return {Kind::instanceAlreadyStopped, "Instance '" + name + "' is already stopped."};
}

CLIError CLIError::engineNotRunning() {
  return {Kind::engineNotRunning, "Could not connect to Mirn. Is the engine running? Start it with mirn-launch."};
}

CLIError CLIError::connectionLost() { return {Kind::connectionLost, "Lost connection to the engine."}; }

}  // namespace mirn::cli
