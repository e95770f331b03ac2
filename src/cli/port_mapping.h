// "containerPort:hostPort" as `catalog install -p` and `app ports set` take
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/cli_error.h"

namespace mirn::cli {

struct PortMapping {
  std::int64_t containerPort;
  std::int64_t hostPort;
};

// Split at every ":" with empty pieces dropped; exactly two must remain, each
// a 64-bit decimal number. Nothing otherwise.
std::optional<PortMapping> readPortMapping(const std::string& text);

UsageError invalidPortFormat(const std::string& text);
// A host port outside 1-65535.
UsageError hostPortOutOfRange(std::int64_t port);
bool isHostPortInRange(std::int64_t port);

}  // namespace mirn::cli
