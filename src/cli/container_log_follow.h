// Following one container's log for `app logs -f` through the gaps the
// engine leaves when the follower falls behind.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "logic/engine_client.h"

namespace mirn::cli {

// "Some lines of container \"<name>\" were skipped: they came faster than
// they could be read."
std::string skippedLinesText(const std::string& container);

// Hands every line of the container's log stream to `onLine` until the
// engine ends the stream or `onLine` answers false, as
// EngineClient::followLogs does. The engine ends it with OK once the
// container's log can grow no more (the app stopped, restarted or was
// removed): that end is final. When the engine ends the stream because
// the follower fell behind (RESOURCE_EXHAUSTED), it writes
// skippedLinesText to standard error and follows again after RefollowPause:
// the engine sends only lines written after a follow begins, so nothing is
// shown twice. Every other failure passes on. Cancellable.
asio::awaitable<void> followContainerLog(std::shared_ptr<EngineClient> client, std::string instanceId,
                                         std::string container, EngineClient::LogLineSink onLine);

}  // namespace mirn::cli
