#include "cli/output.h"

#include <iostream>

namespace mirn::cli {

void printLine(std::string_view text) { std::cout << text << '\n'; }

void writeProgress(std::string_view verb, std::string_view instanceName, bool json) {
  if (json) return;
  // Only a sign of what is under way: a text that cannot be shown stops
  // nothing. The failure is noted, and the command fails once it has acted.
  try {
    std::cout << verb << " \"" << instanceName << "\"..." << std::flush;
  } catch (const std::ios_base::failure&) {
  }
}

}  // namespace mirn::cli
