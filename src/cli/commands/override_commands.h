// What the ports, env and resources commands share: their common arguments
// and the step after the engine took a change.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "cli/override_change.h"
#include "models/app_instance.h"

namespace CLI {
class App;
}

namespace mirn {
class EngineClient;
}

namespace mirn::cli {

void addInstanceArgument(CLI::App& command, std::string& identifier);
void addRestartFlag(CLI::App& command, bool& restart);

// completeOverrideChange on standard output, restarting by a stop and a start
// through `client`; `table` or `json` is printed after.
asio::awaitable<void> finishOverrideChange(OverrideKind kind, bool restartRequired, bool restart,
                                           std::shared_ptr<EngineClient> client, const AppInstance& instance,
                                           std::string table, std::string json);

}  // namespace mirn::cli
