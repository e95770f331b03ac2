#pragma once

namespace mirn {

// A peer that closes its end of a socket or pipe must give EPIPE, never kill
// the process: both programs ignore SIGPIPE process-wide at start.
void ignoreSigpipe();

}  // namespace mirn
