// What /proc tells of the engine and the programs it started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirn::testing {

// What a process holds: its threads and its open descriptors.
struct Holdings {
  long threads = 0;
  long descriptors = 0;
};

Holdings holdingsOf(pid_t pid);
// The threads of `pid` that carry its program's name: those the program
// started itself, not the pools a library names (gRPC's), which grow and
// stay as they will.
long ownThreadsOf(pid_t pid);

// "<n> threads, <n> descriptors".
std::string describeHoldings(const Holdings& held);

// The processor time a process has had, user and system, in clock ticks.
long processorTicks(pid_t pid);

// The processes called `name` whose command line holds `text`.
std::vector<pid_t> processesOf(const std::string& name, const std::string& text);

}  // namespace mirn::testing
