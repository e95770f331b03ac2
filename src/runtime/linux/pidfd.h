// Processes held by a pidfd: a descriptor that names one process for as long
// as it is open, so a pid that another process takes after its end is never
// reached through it.
#pragma once

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace mirn::runtime {

// A pidfd of `pid`; an empty descriptor when it has gone (or on any other
// failure, errno telling which).
UniqueFd openPidfd(pid_t pid);

// Whether the process of `pidfd` has ended (a zombie included): its pidfd
// reads ready from its end on.
bool hasEnded(const UniqueFd& pidfd);

}  // namespace mirn::runtime
