// The one way a command reaches the engine, and the one way it turns the
// user's instance argument into an instance.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/app_instance.h"

namespace mirn {
class EngineClient;
}

namespace mirn::cli {

// A client whose engine has answered a ping within the connection limit; `socket` as typed, else `engine.sock` in the data root. Every
// failure, a missing socket file (links followed) included, is
// CLIError::engineNotRunning. Runs on the caller's executor.
asio::awaitable<std::shared_ptr<EngineClient>> makeEngineClient(std::optional<std::string> socket);

// Runs `operation` against the connection limit, 3 seconds on the boot-time
// clock: its failure passes on, and CLIError::engineNotRunning when the
// limit comes first (the operation is then cancelled and awaited). The limit
// covers connecting and the time a starting engine holds calls.
asio::awaitable<void> withinConnectionLimit(asio::awaitable<void> operation);

// Connects with the global socket option, lists the instances and matches
// `identifier`. A failing listing passes on unchanged.
asio::awaitable<std::pair<std::shared_ptr<EngineClient>, AppInstance>> resolveInstance(std::string identifier);

// Exact id first; then the one instance whose name matches without regard to
// case (full lower-case mapping); then the one id that begins with
// `identifier`. Throws CLIError::ambiguousInstance or instanceNotFound.
AppInstance matchInstance(const std::string& identifier, const std::vector<AppInstance>& instances);

}  // namespace mirn::cli
