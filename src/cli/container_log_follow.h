// Following one container's log for `app logs -f` through the gaps the
// engine leaves when the follower falls behind.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "logic/engine_client.h"

namespace mirn::cli {

// How long to wait before following again after the engine ended a follow
// because it fell behind. A follow that brought lines is followed again at
// once: the gap is already behind it. One that brought none waits, twice as
// long as the last such wait up to `kLongest`, so an engine that keeps ending
// the follow at once is not asked again in a busy loop.
class RefollowPause {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kLongest{3200};

  std::chrono::milliseconds after(bool broughtLines);

 private:
  std::chrono::milliseconds last_{0};
};

// "Some lines of container \"<name>\" were skipped: they came faster than
// they could be read."
std::string skippedLinesText(const std::string& container);

// Hands every line of the container's log stream to `onLine` until the
// engine ends the stream or `onLine` answers false, as
// EngineClient::followLogs does. When the engine ends the stream because
// the follower fell behind (RESOURCE_EXHAUSTED), it writes
// skippedLinesText to standard error and follows again: the engine sends
// only lines written after a follow begins, so nothing is shown twice. Every
// other failure passes on. Cancellable.
asio::awaitable<void> followContainerLog(std::shared_ptr<EngineClient> client, std::string instanceId,
                                         std::string container, EngineClient::LogLineSink onLine);

}  // namespace mirn::cli
