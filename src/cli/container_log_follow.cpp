/*
 * Follows one container's log in a loop, one stream per pass. Only a stream ended because the
 * follower fell behind leads to another pass, after a notice and a pause whose length depends on
 * whether the pass brought lines.
 */
#include "cli/container_log_follow.h"

#include <asio/basic_waitable_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <iostream>

#include "logic/refollow_pause.h"
#include "platform/clocks.h"
#include "wire/rpc_error.h"

namespace mirn::cli {

std::string skippedLinesText(const std::string& container) {
  return "Some lines of container \"" + container + "\" were skipped: they came faster than they could be read.";
}

namespace {

bool fellBehind(const wire::RpcError& error) { return error.code() == grpc::StatusCode::RESOURCE_EXHAUSTED; }

}  // namespace

asio::awaitable<void> followContainerLog(std::shared_ptr<EngineClient> client, std::string instanceId,
                                         std::string container, EngineClient::LogLineSink onLine) {
  // A view of the coroutine's state, not a snapshot, so a cancellation that arrives during the
  // follow shows in the check below.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  RefollowPause pause;
  for (;;) {
    bool broughtLines = false;
    // Only notes that a line came; the sink's answer goes back unchanged, so false still ends the
    // follow.
    auto counted = [&broughtLines, &onLine](const std::string& line) {
      broughtLines = true;
      return onLine(line);
    };
    try {
      co_await client->followLogs(instanceId, container, counted);
      co_return;
    } catch (const wire::RpcError& error) {
      if (!fellBehind(error)) throw;
    }
    // Ended by the command (its output closed, or another follower lost the
    // connection) while the engine ended the stream: nothing more to tell.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    std::cerr << skippedLinesText(container) << std::endl;
    // Lines written during the pause are not shown later, as a new follow begins with newer ones.
    const auto wait = pause.after(broughtLines);
    if (wait.count() == 0) continue;
    asio::basic_waitable_timer<ContinuousClock> timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace mirn::cli
