// Unbounded asynchronous streams between a producer (any thread) and one
// consumer (a coroutine on an asio executor).
//
//   auto [stream, continuation] = makeAsyncStream<Update>();
//   continuation.onTermination([](StreamTermination why) { ... });
//   continuation.yield(update);   // never blocks, never drops
//   continuation.finish();
//   while (auto update = co_await stream.next()) { ... }
//
// The buffer has no bound on purpose: a subscriber never loses an element
// because it is slow. A producer fed from outside bounds it itself by waiting
// for its elements to be taken (`onTaken`). A consumer that stops consuming cancels the stream (or
// destroys it), which drops what is buffered and tells the producer through
// the termination hook, so the producer can forget the subscriber.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirn {

// Why a stream ended: the producer finished it, or the consumer cancelled
// (or destroyed) it.
enum class StreamTermination { finished, cancelled };

namespace stream_detail {

// A consumer's `next()` that waits for an element, with its completion
// handler erased so the producer side needs no knowledge of its type.
template <class T>
class PendingNext {
 public:
  virtual ~PendingNext() = default;
  // Resumes the consumer on its own executor, always through a post.
  virtual void complete(asio::error_code error, std::optional<T> value) = 0;
};

template <class T, class Handler>
class PendingNextFor final : public PendingNext<T> {
 public:
  explicit PendingNextFor(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  Handler& handler() { return handler_; }

  void complete(asio::error_code error, std::optional<T> value) override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_), error, value = std::move(value),
                          work = std::move(work_)]() mutable {
      // The operation is over: its cancellation handler must not outlive it.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(error, std::move(value));
    });
  }

 private:
  Handler handler_;
  // Keeps the consumer's executor running while it waits for a producer
  // that may be on another thread.
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

template <class T>
class StreamState : public std::enable_shared_from_this<StreamState<T>> {
 public:
  using Hook = std::function<void(StreamTermination)>;

  using TakenHook = std::shared_ptr<const std::function<void()>>;

  bool yield(T value) {
    std::unique_ptr<PendingNext<T>> waiter;
    TakenHook taken;
    {
      const std::lock_guard lock(mutex_);
      if (ended_) return false;
      if (!pending_) {
        buffer_.push_back(std::move(value));
        return true;
      }
      waiter = std::move(pending_);
      taken = takenHook_;
    }
    waiter->complete({}, std::move(value));
    if (taken) (*taken)();
    return true;
  }

  // Ends the stream after the buffered elements.
  void finish() { end(StreamTermination::finished); }

  // Ends the stream at once and drops the buffered elements.
  void cancel() { end(StreamTermination::cancelled); }

  void setTerminationHook(Hook hook) {
    std::optional<StreamTermination> alreadyEnded;
    {
      const std::lock_guard lock(mutex_);
      if (!termination_) {
        hook_ = std::move(hook);
        return;
      }
      if (!hookRan_) {
        hookRan_ = true;
        alreadyEnded = termination_;
      }
    }
    if (alreadyEnded && hook) hook(*alreadyEnded);
  }

  void setTakenHook(std::function<void()> hook) {
    const std::lock_guard lock(mutex_);
    takenHook_ = std::make_shared<const std::function<void()>>(std::move(hook));
  }

  template <class Handler>
  void startNext(Handler handler) {
    auto waiter = std::make_unique<PendingNextFor<T, Handler>>(std::move(handler));
    std::optional<T> value;
    asio::error_code error;
    TakenHook taken;
    {
      const std::lock_guard lock(mutex_);
      if (!buffer_.empty()) {
        value.emplace(std::move(buffer_.front()));
        buffer_.pop_front();
        taken = takenHook_;
      } else if (pending_) {
        // One consumer awaits at a time.
        error = asio::error::already_started;
      } else if (!ended_) {
        const std::uint64_t token = ++pendingToken_;
        watchCancellation(asio::get_associated_cancellation_slot(waiter->handler()), token);
        pending_ = std::move(waiter);
        return;
      }
    }
    waiter->complete(error, std::move(value));
    if (taken) (*taken)();
  }

 private:
  template <class Slot>
  void watchCancellation(Slot slot, std::uint64_t token) {
    if (!slot.is_connected()) return;
    slot.assign([weak = this->weak_from_this(), token](asio::cancellation_type) {
      if (const auto state = weak.lock()) state->abandonPending(token);
    });
  }

  // A pending `next()` whose awaiting operation was cancelled completes with
  // operation_aborted; the stream itself stays open with its buffer.
  void abandonPending(std::uint64_t token) {
    std::unique_ptr<PendingNext<T>> waiter;
    {
      const std::lock_guard lock(mutex_);
      if (!pending_ || pendingToken_ != token) return;
      waiter = std::move(pending_);
    }
    waiter->complete(asio::error::operation_aborted, std::nullopt);
  }

  void end(StreamTermination reason) {
    std::unique_ptr<PendingNext<T>> waiter;
    std::deque<T> dropped;
    Hook hook;
    {
      const std::lock_guard lock(mutex_);
      ended_ = true;
      if (reason == StreamTermination::cancelled) dropped.swap(buffer_);
      // A waiting consumer has an empty buffer, so it gets the end now.
      waiter = std::move(pending_);
      if (!termination_) {
        termination_ = reason;
        if (hook_) {
          hookRan_ = true;
          hook = std::move(hook_);
          hook_ = nullptr;
        }
      }
    }
    // Outside the lock: the hook may call back into the stream or its owner.
    if (hook) hook(reason);
    if (waiter) waiter->complete({}, std::nullopt);
  }

  std::mutex mutex_;
  std::deque<T> buffer_;
  bool ended_ = false;
  std::optional<StreamTermination> termination_;
  Hook hook_;
  bool hookRan_ = false;
  TakenHook takenHook_;
  std::unique_ptr<PendingNext<T>> pending_;
  std::uint64_t pendingToken_ = 0;
};

// Shared by all copies of one continuation: when the last copy goes away
// without finishing, the stream finishes, so a consumer never waits for a
// producer that no longer exists.
template <class T>
class ProducerLink {
 public:
  explicit ProducerLink(std::shared_ptr<StreamState<T>> state) : state_(std::move(state)) {}
  ProducerLink(const ProducerLink&) = delete;
  ProducerLink& operator=(const ProducerLink&) = delete;
  ~ProducerLink() { state_->finish(); }

  StreamState<T>& state() const { return *state_; }

 private:
  std::shared_ptr<StreamState<T>> state_;
};

}  // namespace stream_detail

template <class T>
struct AsyncStreamPair;

// The producer's handle on a stream. Copyable; every copy may be used from
// any thread.
template <class T>
class AsyncStreamContinuation {
 public:
  // Appends an element; false once the stream has ended (finished or
  // cancelled), and then the element is dropped.
  bool yield(T value) const { return link_->state().yield(std::move(value)); }

  // Ends the stream: the consumer gets what is buffered, then the end.
  void finish() const { link_->state().finish(); }

  // Runs `hook` exactly once, when the stream is finished or cancelled (at
  // once when it already has been), with the reason and outside the stream's
  // lock. A later call replaces a hook that has not run yet.
  void onTermination(std::function<void(StreamTermination)> hook) const {
    link_->state().setTerminationHook(std::move(hook));
  }

  // Runs `hook` each time the consumer receives an element (outside the
  // stream's lock, on the producer's thread when the consumer was already
  // waiting), so a producer that must not run ahead can wait for that
  // instead of letting the buffer grow. A later call replaces the hook.
  void onTaken(std::function<void()> hook) const { link_->state().setTakenHook(std::move(hook)); }

 private:
  friend struct AsyncStreamPair<T>;
  explicit AsyncStreamContinuation(std::shared_ptr<stream_detail::StreamState<T>> state)
      : link_(std::make_shared<stream_detail::ProducerLink<T>>(std::move(state))) {}

  std::shared_ptr<stream_detail::ProducerLink<T>> link_;
};

// The consumer's end of a stream. Move-only; destroying it cancels it.
template <class T>
class AsyncStream {
 public:
  using Continuation = AsyncStreamContinuation<T>;

  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { cancel(); }

  // The next element, or nothing once the stream has ended. Resumes on the
  // awaiting coroutine's executor. Cancelling the awaiting operation (for
  // example by racing it against a timer) throws operation_aborted and keeps
  // the stream open.
  asio::awaitable<std::optional<T>> next() {
    auto state = state_;
    return asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, std::optional<T>)>(
        [state](auto handler) {
          if (state) {
            state->startNext(std::move(handler));
          } else {
            stream_detail::PendingNextFor<T, decltype(handler)>(std::move(handler)).complete({}, std::nullopt);
          }
        },
        asio::use_awaitable);
  }

  // Ends the stream at once: buffered elements are dropped, a waiting
  // `next()` gets the end, and the producer's further yields return false.
  void cancel() {
    if (state_) state_->cancel();
  }

 private:
  friend struct AsyncStreamPair<T>;
  explicit AsyncStream(std::shared_ptr<stream_detail::StreamState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<stream_detail::StreamState<T>> state_;
};

template <class T>
struct AsyncStreamPair {
  AsyncStream<T> stream;
  AsyncStreamContinuation<T> continuation;

  static AsyncStreamPair make() {
    auto state = std::make_shared<stream_detail::StreamState<T>>();
    return AsyncStreamPair{AsyncStream<T>(state), AsyncStreamContinuation<T>(state)};
  }
};

// A new stream: `auto [stream, continuation] = makeAsyncStream<T>();`
template <class T>
AsyncStreamPair<T> makeAsyncStream() {
  return AsyncStreamPair<T>::make();
}

}  // namespace mirn
