// A coroutine that a std::stop_token ends as a cancellation would: the
// instance manager's starts are ended through a stop source (a stop, removal
// or the shutdown requests it), while what they await (the health-check
// runner) ends at asio's cancellation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <stop_token>
#include <utility>

namespace mirn {

// Runs `work` on the awaiting coroutine's executor (a strand: the signal
// below is emitted there only) and awaits it. A stop of `stop`, or a
// cancellation of the awaiting coroutine, cancels `work` (terminal), which
// then ends as it ends at any cancellation.
template <class T>
asio::awaitable<T> awaitUntilStopped(asio::awaitable<T> work, std::stop_token stop) {
  struct Link {
    asio::cancellation_signal signal;
    // Once `work` has ended its slot is gone: nothing is emitted any more.
    bool ended = false;
  };
  const auto link = std::make_shared<Link>();
  struct EndOfWork {
    std::shared_ptr<Link> link;
    asio::cancellation_slot outer;
    ~EndOfWork() {
      link->ended = true;
      if (outer.is_connected()) outer.clear();
    }
  };
  const auto executor = co_await asio::this_coro::executor;
  const auto cancel = [link] {
    if (!link->ended) link->signal.emit(asio::cancellation_type::terminal);
  };
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const EndOfWork end{link, state.slot()};
  if (end.outer.is_connected()) {
    asio::cancellation_slot outer = end.outer;
    outer.assign([cancel](asio::cancellation_type) { cancel(); });
  }
  // The callback may run on any thread, or here at once for a stop requested
  // already.
  const std::stop_callback onStop(std::move(stop), [executor, cancel] { asio::post(executor, cancel); });
  auto awaited = asio::co_spawn(executor, std::move(work),
                                asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(awaited);
}

}  // namespace mirn
