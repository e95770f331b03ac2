// Close-on-exec pipes for the processes the runtime starts.
#pragma once

#include "platform/unique_fd.h"

namespace mirn::runtime {

// Both ends of a pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A new close-on-exec pipe; throws a RuntimeError when none can be made.
Pipe makePipe();

}  // namespace mirn::runtime
