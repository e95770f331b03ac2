/*
 * Finishes an override change by choosing an outcome from the restart flags, then prints the
 * returned list unless the restart throws.
 */
#include "cli/override_change.h"

#include <ostream>

namespace mirn::cli {

asio::awaitable<void> completeOverrideChange(OverrideChange change, std::function<asio::awaitable<void>()> restartInstance,
                                             std::ostream& out) {
  if (change.restartRequired && change.restart) {
    // Flushed before the wait, so the line shows while the restart is still running.
    if (!change.json) out << "Restarting " << change.instanceName << "..." << std::flush;
    co_await restartInstance();
    if (!change.json) out << " done\n";
  } else if (change.restartRequired) {
    if (!change.json) {
      out << "Note: Instance is running. Restart required for " << change.kind.word << " changes to take effect.\n"
          << "Use --restart to automatically restart, or run: mirn app restart " << change.instanceName << "\n";
    }
  } else if (change.kind.hasNotRunningLine && change.restart && !change.json) {
    // Reached only with restartRequired false, as the two branches above take every true case.
    out << "Instance is not running. Changes saved, no restart needed.\n";
  }
  out << change.printedList << "\n" << std::flush;
}

}  // namespace mirn::cli
