// The accept loop of the engine's Unix-domain servers. An accept that fails
// never ends the loop: the clients behind it would hang in their receive.
// Running out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// logs "Accept failed: <text>" and tries again after 100 ms; other failures
// try again at once. Only closing the listener ends the loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>

#include "platform/unique_fd.h"

namespace mirn {

class Logger;

// `listener` wraps a non-blocking listening socket and must outlive the
// loop; `accepted` gets every connection (close-on-exec, blocking);
// `failed`, when given, learns each failed accept's error number after it
// was logged.
asio::awaitable<void> acceptConnections(asio::posix::stream_descriptor& listener, const Logger& logger,
                                        std::function<void(UniqueFd)> accepted, std::function<void(int)> failed = {});

}  // namespace mirn
