// What a command run in a container gave back: its exit code and its whole
// standard output and standard error as text.
#pragma once

#include <cstdint>
#include <string>

namespace mirn {

struct ExecResult {
  std::int32_t exitCode = 0;
  std::string standardOutput;
  std::string standardError;
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

}  // namespace mirn
