// Whether a process that the test did not start has ended.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace mirn::testing {

// Gone, or a zombie: nothing in the tests reaps the processes that another
// program started (the engines a launcher started).
inline bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state follows the command name, which is in parentheses and may hold
  // any character.
  const auto state = text.rfind(") ");
  return state != std::string::npos && text.compare(state + 2, 1, "Z") == 0;
}

}  // namespace mirn::testing
