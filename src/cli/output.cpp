#include "cli/output.h"

#include <iostream>

namespace mirn::cli {

void printLine(std::string_view text) { std::cout << text << '\n'; }

void writeProgress(std::string_view verb, std::string_view instanceName, bool json) {
  if (json) return;
  std::cout << verb << " \"" << instanceName << "\"..." << std::flush;
}

}  // namespace mirn::cli
