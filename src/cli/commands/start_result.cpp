/*
 * Prints the outcome of a start; the JSON branch returns early, so that no loose text follows the
 * object.
 */
#include "cli/commands/start_result.h"

#include <iostream>

#include "cli/output.h"
#include "cli/printers/instance_printers.h"

namespace mirn::cli {

void printStartResult(const AppInstance& instance, bool json) {
  if (json) {
    printLine(formatInstanceJSON(instance));
    return;
  }
  printLine(" done");
  if (instance.webURL) printLine("Web UI: " + *instance.webURL);
  std::cout << formatPortBindWarnings(instance.portConflicts);
}

}  // namespace mirn::cli
