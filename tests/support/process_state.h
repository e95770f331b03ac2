// Whether a process that the test did not start has ended.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "proc_files.h"

namespace mirn::testing {

// Gone, or a zombie: nothing in the tests reaps the processes that another
// program started (the engines a launcher started).
inline bool hasEnded(pid_t pid) {
  const std::optional<std::string> stat = procFileText("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The state follows the command name, which is in parentheses and may hold
  // any character.
  const auto state = stat->rfind(") ");
  return state != std::string::npos && stat->compare(state + 2, 1, "Z") == 0;
}

}  // namespace mirn::testing
