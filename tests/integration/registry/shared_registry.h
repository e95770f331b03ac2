// One registry per test binary, with the tool-built and the crafted images,
// made on first use and stopped at exit.
#pragma once

#include <string>

#include "registry/test_registry.h"

namespace mirn::testing {

struct SharedRegistry {
  TestRegistry registry;
  std::string escapeToken;

  // "<host>/<repository>:latest".
  std::string reference(const std::string& repository) const { return registry.host() + "/" + repository + ":latest"; }
};

SharedRegistry& sharedRegistry();

}  // namespace mirn::testing
