// The engine process behind a socket the launcher connected to: the socket's
// peer (its credentials, not a name on disk), held by a pidfd, so that a
// process id reused in the meantime is never taken for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace mirn::control {

// The pidfd of the process at the other end of `socket`, connected to the
// Unix socket at `path`; none when that process is gone already. Throws
// LaunchError, also when this process serves `path`.
std::optional<UniqueFd> peerProcess(int socket, const std::string& path);

// Whether the process of `pidfd` ends within `timeout`. Throws LaunchError.
bool endsWithin(const UniqueFd& pidfd, std::chrono::milliseconds timeout);

}  // namespace mirn::control
