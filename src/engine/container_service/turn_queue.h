// Turns of one kind of work of the instance manager (order changes, the
// edits of one instance): one holder at a time, the others waiting in the
// order they came. Used on the strand only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/container_service/one_shot_event.h"

namespace mirn {

class TurnQueue {
 public:
  // Held from `take` until destroyed; its end hands the turn to the next.
  class Turn {
   public:
    explicit Turn(TurnQueue& queue) : queue_(&queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (queue_) queue_->pass();
    }

   private:
    TurnQueue* queue_;
  };

  TurnQueue() = default;
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // Waits until every turn taken before has ended. A wait that is
  // cancelled leaves the queue, or passes on a turn handed to it meanwhile,
  // and throws.
  asio::awaitable<Turn> take();
  // How many wait for their turn.
  std::size_t waiting() const { return waiting_.size(); }
  // Neither held nor waited for.
  bool idle() const { return !held_ && waiting_.empty(); }

 private:
  void pass();

  bool held_ = false;
  std::deque<std::shared_ptr<OneShotEvent>> waiting_;
};

// A TurnQueue per key (an instance id), kept only while its key has a turn
// held or waited for.
class KeyedTurnQueues {
 public:
  class Turn {
   public:
    Turn(KeyedTurnQueues& owner, std::string key, TurnQueue::Turn turn)
        : owner_(&owner), key_(std::move(key)), turn_(std::move(turn)) {}
    Turn(Turn&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)), turn_(std::move(other.turn_)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    // Hands the turn on, then forgets the key's queue when nobody waits.
    ~Turn();

   private:
    KeyedTurnQueues* owner_;
    std::string key_;
    std::optional<TurnQueue::Turn> turn_;
  };

  // The turn of `key`, as TurnQueue::take.
  asio::awaitable<Turn> take(std::string key);
  // How many wait for a turn of `key`.
  std::size_t waiting(const std::string& key) const {
    const auto queue = queues_.find(key);
    return queue == queues_.end() ? 0 : queue->second.waiting();
  }

 private:
  void forgetIfIdle(const std::string& key);

  std::map<std::string, TurnQueue> queues_;
};

}  // namespace mirn
