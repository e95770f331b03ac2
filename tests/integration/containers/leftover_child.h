// The child process of the leftovers test: an engine that starts two
// containers, says "ready" on stdout and waits to be killed.
#pragma once

#include <string>

namespace mirn::testing {

inline constexpr const char* kLeftoverChildFlag = "--leftover-child";

int runLeftoverChild(const std::string& dataRoot, const std::string& storeRoot, const std::string& reference);

}  // namespace mirn::testing
