// What /proc tells of the engine and the programs it started (what a process
// owns of its own: own_holdings.h in tests/support).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mirn::testing {

// The processor time a process has had, user and system, in clock ticks.
long processorTicks(pid_t pid);

// A "<name>: <n> kB" entry of /proc/<pid>/status, in bytes; -1 when there
// is none.
std::int64_t statusBytes(pid_t pid, const std::string& name);

// The processes called `name` whose command line holds `text`.
std::vector<pid_t> processesOf(const std::string& name, const std::string& text);

// The processes, whatever their name, that are in a cgroup (of any
// hierarchy) whose path holds `text`, zombies aside: what still runs in a
// container however it was started.
std::vector<pid_t> processesInCgroupsHolding(const std::string& text);

// The processes called `name` with a descriptor open on a path that holds
// `text`: a program handed its files as descriptors names none of them in its
// arguments.
std::vector<pid_t> processesHolding(const std::string& name, const std::string& text);

}  // namespace mirn::testing
