#include "cli/global_options.h"

namespace mirn::cli {

namespace {

// Written once, while parsing, before any command runs; only read afterwards.
GlobalCLIOptions& storage() {
  static GlobalCLIOptions options;
  return options;
}

}  // namespace

const GlobalCLIOptions& GlobalCLIOptions::current() { return storage(); }

void GlobalCLIOptions::setCurrent(GlobalCLIOptions options) { storage() = std::move(options); }

}  // namespace mirn::cli
