// Coroutines run side by side on one executor, each with a cancellation
// signal of its own, awaited together. asio's parallel group takes only a
// fixed list of operations; this one takes any number.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "engine/container_service/one_shot_event.h"
#include "engine/container_service/shielded.h"

namespace mirn {

template <class T>
struct ChildTasksOutcome {
  // The values of the children that succeeded, in the order they finished;
  // successes after the first failure included, so that the caller can undo
  // them.
  std::vector<T> finished;
  // The first failure, if any.
  std::exception_ptr failure;
};

// Runs every child on the awaiting coroutine's executor (a strand, for the
// instance manager) and returns once each has ended. The first child that
// fails cancels the others, which end at their next wait. A cancellation of
// the awaiting coroutine does not cut the wait short: no child is left
// behind unawaited.
template <class T>
asio::awaitable<ChildTasksOutcome<T>> runChildTasks(std::vector<asio::awaitable<T>> children) {
  struct Group {
    explicit Group(std::size_t count) : signals(new asio::cancellation_signal[count]), count(count), running(count) {}
    std::unique_ptr<asio::cancellation_signal[]> signals;
    std::size_t count;
    std::size_t running;
    ChildTasksOutcome<T> outcome;
    OneShotEvent allEnded;
  };
  const auto group = std::make_shared<Group>(children.size());
  if (children.empty()) co_return ChildTasksOutcome<T>{};
  const auto executor = co_await asio::this_coro::executor;
  for (std::size_t index = 0; index < children.size(); ++index) {
    // Completions run on `executor`, so the group needs no lock.
    auto ended = [group, index](std::exception_ptr error, T value) {
      if (!error) {
        group->outcome.finished.push_back(std::move(value));
      } else if (!group->outcome.failure) {
        group->outcome.failure = error;
        for (std::size_t other = 0; other < group->count; ++other) {
          if (other != index) group->signals[other].emit(asio::cancellation_type::terminal);
        }
      }
      if (--group->running == 0) group->allEnded.set();
    };
    asio::co_spawn(executor, std::move(children[index]),
                   asio::bind_cancellation_slot(group->signals[index].slot(), std::move(ended)));
  }
  auto waitForAll = [](std::shared_ptr<Group> waited) -> asio::awaitable<void> { co_await waited->allEnded.wait(); };
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await spawnShielded(executor, waitForAll(group));
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
  co_return std::move(group->outcome);
}

}  // namespace mirn
