// A long blocking call that can be asked to stop: it runs on a thread of its
// own (as runLongCall does) and is given a std::stop_token, which a
// cancellation of the awaiting coroutine, or a stop of a token the caller
// passes, requests. The coroutine resumes once the call has returned, which a
// call that heeds its token does soon after the request.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/long_call.h"

namespace mirn {

template <class Work, class Result = std::invoke_result_t<Work&, std::stop_token>>
asio::awaitable<Result> runStoppableLongCall(Work work, std::stop_token outerStop = {}) {
  auto source = std::make_shared<std::stop_source>();
  const std::stop_callback forwardOuterStop(outerStop, [source] { source->request_stop(); });
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  // The slot is the awaiting coroutine's; it no longer reaches the call once
  // the call has returned.
  struct SlotRelease {
    asio::cancellation_slot slot;
    ~SlotRelease() {
      if (slot.is_connected()) slot.clear();
    }
  };
  const SlotRelease release{slot};
  if (slot.is_connected()) slot.assign([source](asio::cancellation_type) { source->request_stop(); });
  auto call = [work = std::move(work), stop = source->get_token()]() mutable { return work(stop); };
  co_return co_await runLongCall(std::move(call));
}

}  // namespace mirn
