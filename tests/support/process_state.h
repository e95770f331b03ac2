// What /proc tells of a process that the test did not start.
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

// Whether the process has a handler of its own for `signal` (its SigCgt
// mask): a tool started in the background of a shell begins with SIGINT
// ignored, and a signal that comes before a tool watches for it is lost, or
// ends the tool before it could pass the signal on.
inline bool catchesSignal(pid_t pid, int signal) {
  const std::optional<std::string> caught = statusField(pid, "SigCgt");
  return caught && ((std::stoull(*caught, nullptr, 16) >> (signal - 1)) & 1) != 0;
}

}  // namespace mirn::testing
