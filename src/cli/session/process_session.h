// An interactive process in a container, driven from the tool: the user's
// terminal or pipes are handed to the engine through its descriptor socket,
// and the process is started, sized, interrupted and awaited over gRPC.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mirn {
class EngineClient;
}

namespace mirn::cli {

// Runs `command` in the container and returns its exit code once every byte
// it wrote has been copied to the tool's stdout and stderr; 0 when some of
// its output was lost (a copy failed, or the reader left it unread, see
// standard_output.h) before the process had failed on its own: the status
// then tells of the lost output, and the tool's end reports that. Ctrl-C
// outside raw mode is passed on (see SignalWatch). With `tty` the engine
// gives the process a terminal (one output pipe) that follows fd 1's size;
// with `interactive` fd 0 is forwarded, in raw mode when both are given. With
// both and an fd 0 that is no terminal, the process runs without a terminal,
// as with `interactive` alone, and the tool says so on stderr: the process
// reads exactly fd 0's bytes, then their end. The terminal settings are
// restored and fd 0's file-status flags stay untouched on every path.
// Failures of the descriptor socket are FDSocketError; of the process calls,
// the client's errors.
asio::awaitable<std::int32_t> runProcessSession(std::shared_ptr<EngineClient> client, std::string instanceId,
                                                std::string containerName, std::vector<std::string> command,
                                                bool interactive, bool tty);

}  // namespace mirn::cli
