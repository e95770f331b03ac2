// What the TCP and UDP forwarders share: a count of their live parts, so a
// close can wait until the last handler let go of its sockets, and a way to
// run one step on a strand and wait for it, and the close they share.
#pragma once

#include <asio/post.hpp>

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

namespace mirn::runtime {

class LiveParts {
 public:
  // Held by each part (the listener's loop, a connection, a flow) while it
  // lives.
  class Token {
   public:
    explicit Token(LiveParts& parts) : parts_(&parts) { parts_->change(+1); }
    Token(Token&& other) noexcept : parts_(std::exchange(other.parts_, nullptr)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    Token& operator=(Token&&) = delete;
    ~Token() {
      if (parts_ != nullptr) parts_->change(-1);
    }

   private:
    LiveParts* parts_;
  };

  Token enter() { return Token(*this); }

  void waitUntilNone() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  void change(int delta) {
    const std::lock_guard lock(mutex_);
    count_ = static_cast<std::size_t>(static_cast<long long>(count_) + delta);
    if (count_ == 0) changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Runs `step` on `executor` and returns when it has run.
template <class Executor, class Step>
void runAndWait(const Executor& executor, Step step) {
  std::promise<void> done;
  asio::post(executor, [&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

// Closes a forwarder's state: shuts it down on its strand, waits until every
// connection or flow has ended, and drops it. Does nothing once closed.
template <class State>
void closeForwarderState(std::shared_ptr<State>& state) {
  if (!state) return;
  assert(!state->executor.running_in_this_thread() && "a forwarder closed from its own pool waits for itself");
  runAndWait(state->strand, [state] { state->shutDown(); });
  state->live.waitUntilNone();
  state.reset();
}

}  // namespace mirn::runtime
