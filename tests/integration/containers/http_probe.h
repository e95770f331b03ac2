// Asks a container's web server for its front page, as a browser on the host
// would.
#pragma once

#include <chrono>
#include <string>

namespace mirn::testing {

// The status code of GET / at address:port, retried until it answers or
// `timeout` passes (then 0).
int httpStatus(const std::string& address, int port, std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace mirn::testing
