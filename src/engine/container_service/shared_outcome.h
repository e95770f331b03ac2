// The outcome of one piece of work that others join while it runs: each
// joiner waits for its end and gets the same value or the same error. Used
// on one strand only.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/container_service/one_shot_event.h"

namespace mirn {

template <class T>
class SharedOutcome {
 public:
  // Waits until the work has ended, then returns its value or throws its
  // error.
  asio::awaitable<T> join() {
    if (!ended_) {
      auto finished = std::make_shared<OneShotEvent>();
      joined_.push_back(finished);
      co_await finished->wait();
    }
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

  void succeed(T value) {
    value_ = std::move(value);
    end();
  }
  void fail(std::exception_ptr error) {
    error_ = std::move(error);
    end();
  }

  // How many wait for the end.
  std::size_t joinedCount() const { return joined_.size(); }

 private:
  // Joiners resume in the order they joined.
  void end() {
    ended_ = true;
    for (const std::shared_ptr<OneShotEvent>& joined : joined_) joined->set();
    joined_.clear();
  }

  bool ended_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::vector<std::shared_ptr<OneShotEvent>> joined_;
};

}  // namespace mirn
