/*
 * Lets coroutines take turns in arrival order, each waiter sleeping on its own event until the
 * turn before it ends. The keyed form adds a queue on first use of a key and drops it once idle.
 */
#include "engine/container_service/turn_queue.h"

#include <algorithm>
#include <exception>

namespace mirn {

asio::awaitable<TurnQueue::Turn> TurnQueue::take() {
  if (!held_) {
    held_ = true;
    co_return Turn(*this);
  }
  auto turn = std::make_shared<OneShotEvent>();
  waiting_.push_back(turn);
  // The turn before hands over straight to this one when it ends.
  try {
    co_await turn->wait();
  } catch (...) {
    const auto mine = std::find(waiting_.begin(), waiting_.end(), turn);
    if (mine != waiting_.end()) {
      waiting_.erase(mine);
    } else {
      // No longer in the list means the turn was already handed over; without passing it on, the
      // queue would stay held for good.
      pass();
    }
    throw;
  }
  co_return Turn(*this);
}

void TurnQueue::pass() {
  if (waiting_.empty()) {
    held_ = false;
    return;
  }
  // held_ stays true across the handover, so a take that comes before the waiter resumes queues up
  // behind it.
  const std::shared_ptr<OneShotEvent> next = waiting_.front();
  waiting_.pop_front();
  next->set();
}

KeyedTurnQueues::Turn::~Turn() {
  if (!owner_) return;
  turn_.reset();
  owner_->forgetIfIdle(key_);
}

asio::awaitable<KeyedTurnQueues::Turn> KeyedTurnQueues::take(std::string key) {
  // A queue that is waited for is never forgotten, so this one outlives the
  // wait.
  TurnQueue& queue = queues_[key];
  std::optional<TurnQueue::Turn> turn;
  std::exception_ptr failure;
  try {
    turn.emplace(co_await queue.take());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    forgetIfIdle(key);
    std::rethrow_exception(failure);
  }
  co_return Turn(*this, std::move(key), std::move(*turn));
}

void KeyedTurnQueues::forgetIfIdle(const std::string& key) {
  const auto queue = queues_.find(key);
  if (queue != queues_.end() && queue->second.idle()) queues_.erase(queue);
}

}  // namespace mirn
