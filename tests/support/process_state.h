// What /proc tells of a process that the test did not start.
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

// Whether the process has a handler of its own for `signal` (its SigCgt
// mask): a tool started in the background of a shell begins with SIGINT
// ignored, and a signal that comes before a tool watches for it is lost, or
// ends the tool before it could pass the signal on.
inline bool catchesSignal(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    return ((caught >> (signal - 1)) & 1) != 0;
  }
  return false;
}

}  // namespace mirn::testing
