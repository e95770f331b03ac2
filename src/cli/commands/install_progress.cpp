/*
 * Words the install's progress updates and its final result as text; nothing is printed here, the
 * strings go back to the caller.
 */
#include "cli/commands/install_progress.h"

#include "cli/printers/instance_printers.h"
#include "platform/unicode.h"

namespace mirn::cli {

std::optional<std::string> progressLine(const InstallProgressUpdate& update) {
  // The message may name an image as a template wrote it.
  switch (update.phase) {
    case InstallPhase::pullingImage:
      return "Pulling " + printableText(update.message) + "...";
    case InstallPhase::creatingInstance:
    case InstallPhase::starting:
      return printableText(update.message);
    case InstallPhase::configuring:
    case InstallPhase::completed:
    case InstallPhase::failed:
    case InstallPhase::cancelling:
      return std::nullopt;
  }
  // Reached only when the phase holds a value outside the cases above. Leaving out a default lets
  // the compiler warn when a new phase is not handled.
  return std::nullopt;
}

std::string formatInstallResult(const AppInstance& instance, const std::string& name) {
  std::string text = "\n";
  if (instance.state == InstanceState::running) {
    text += "Instance \"" + name + "\" is running\n";
  } else {
    // Any state but running lands here, with the state's raw value in the brackets.
    text += "Instance \"" + name + "\" created (" + std::string(rawValue(instance.state)) + ")\n";
  }
  if (instance.webURL) text += "Web UI: " + *instance.webURL + "\n";
  return text + formatPortBindWarnings(instance.portConflicts);
}

}  // namespace mirn::cli
