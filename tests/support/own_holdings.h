// What a process owns of its own, read from /proc: the threads it started,
// its open descriptors and the processes it started. Checks that a program
// keeps nothing once its work has ended compare two readings of this.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace mirn::testing {

// A thread the program starts keeps the program's name; libraries name the
// threads of their own pools (gRPC's "default-executor", "event_engine",
// "timer_manager", ...). Such a pool may grow under load and keep what it
// grew for the life of the process: that is no leak of the program's, so only
// threads of the program's name count.
struct OwnHoldings {
  std::map<pid_t, std::string> threads;    // id → name
  std::map<int, std::string> descriptors;  // number → what it opens
  std::map<pid_t, std::string> processes;  // the children: id → name
};

OwnHoldings ownHoldingsOf(pid_t pid);

// Empty when `now` holds no more threads, descriptors or processes than
// `level`; otherwise both counts and what is new, e.g.
// "threads 28 → 29, new: thread 9515 (mirn-engine); processes 1 → 2, new:
// process 9512 (crun)".
std::string growthSince(const OwnHoldings& level, const OwnHoldings& now);

}  // namespace mirn::testing
