// Asynchronous streams between a producer (any thread) and one consumer (a
// coroutine on an asio executor).
//
//   auto [stream, continuation] = makeAsyncStream<Update>();
//   continuation.onTermination([](StreamTermination why) { ... });
//   continuation.yield(update);   // never blocks
//   continuation.finish();
//   while (auto update = co_await stream.next()) { ... }
//
// The buffer has no bound of its own, so a subscriber never loses an element
// because it is slow. A producer fed from outside bounds it either by waiting
// for its elements to be taken (`onTaken`), or, when it must not wait (one
// producer, many consumers), by a bound on what the consumer has not taken
// yet (`limitBuffer`): a consumer that falls behind it has its stream ended as
// overrun, and its next() throws instead of the producer waiting for it. A
// consumer that stops consuming cancels the stream (or destroys it), which
// drops what is buffered and tells the producer through the termination hook,
// so the producer can forget the subscriber.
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

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace mirn {

// Why a stream ended: the producer finished it, the consumer cancelled (or
// destroyed) it, or the consumer fell behind the stream's bound.
enum class StreamTermination { finished, cancelled, overrun };

// What a consumer may leave untaken before its stream is overrun: at most
// `limit`, each element counted by `cost` (1 when absent).
template <class T>
struct BufferBound {
  std::size_t limit = 0;
  std::size_t (*cost)(const T&) = nullptr;
};

// Whether `error`, thrown by a consumer's next(), says its stream was
// overrun: it fell behind, and what it had not taken was dropped.
inline bool isStreamOverrun(const std::system_error& error) { return error.code() == asio::error::no_buffer_space; }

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
      if (pending_) {
        waiter = std::move(pending_);
        taken = takenHook_;
      } else {
        const std::size_t cost = costOf(value);
        const bool fits =
            !bound_ || (bufferedCost_ <= bound_->limit && cost <= bound_->limit - bufferedCost_);
        if (fits) {
          bufferedCost_ += cost;
          buffer_.push_back(std::move(value));
          return true;
        }
      }
    }
    if (!waiter) {
      end(StreamTermination::overrun);
      return false;
    }
    waiter->complete({}, std::move(value));
    if (taken) (*taken)();
    return true;
  }

  // Ends the stream after the buffered elements.
  void finish() { end(StreamTermination::finished); }

  // Ends the stream at once and drops the buffered elements.
  void cancel() { end(StreamTermination::cancelled); }

  // Ends the stream at once, drops the buffered elements, and the consumer's
  // next() fails; nothing when the stream has already ended.
  void overrun() { end(StreamTermination::overrun); }

  void setBound(BufferBound<T> bound) {
    const std::lock_guard lock(mutex_);
    bound_ = bound;
    bufferedCost_ = 0;
    for (const T& element : buffer_) bufferedCost_ += costOf(element);
  }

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
        bufferedCost_ -= costOf(buffer_.front());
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
      } else if (termination_ == StreamTermination::overrun) {
        error = asio::error::no_buffer_space;
      }
    }
    waiter->complete(error, std::move(value));
    if (taken) (*taken)();
  }

 private:
  std::size_t costOf(const T& element) const { return bound_ && bound_->cost ? bound_->cost(element) : 1; }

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
    asio::error_code waiterError;
    {
      const std::lock_guard lock(mutex_);
      // An overrun ends only a stream still open: a finished one keeps what
      // its consumer has yet to take.
      if (reason == StreamTermination::overrun && ended_) return;
      ended_ = true;
      if (reason != StreamTermination::finished) {
        dropped.swap(buffer_);
        bufferedCost_ = 0;
      }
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
      if (termination_ == StreamTermination::overrun) waiterError = asio::error::no_buffer_space;
    }
    // Outside the lock: the hook may call back into the stream or its owner.
    if (hook) hook(reason);
    if (waiter) waiter->complete(waiterError, std::nullopt);
  }

  std::mutex mutex_;
  std::deque<T> buffer_;
  std::optional<BufferBound<T>> bound_;
  // What `buffer_` counts for against `bound_`.
  std::size_t bufferedCost_ = 0;
  bool ended_ = false;
  // Why the stream ended first: `overrun` when by its bound, or by the
  // producer as if it had been.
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
  // Appends an element; false once the stream has ended (finished,
  // cancelled or overrun), and then the element is dropped. An element that
  // would take what the consumer has not taken past the stream's bound
  // overruns the stream instead: false, and the stream has ended.
  bool yield(T value) const { return link_->state().yield(std::move(value)); }

  // Ends the stream: the consumer gets what is buffered, then the end.
  void finish() const { link_->state().finish(); }

  // Ends the stream as a consumer falling behind its bound does: what is
  // buffered is dropped and the consumer's next() throws (isStreamOverrun).
  // For a producer that passes on the overrun of its own source; nothing
  // when the stream has already ended.
  void overrun() const { link_->state().overrun(); }

  // Bounds what the consumer may leave untaken (see yield), counting what is
  // buffered already.
  void limitBuffer(BufferBound<T> bound) const { link_->state().setBound(bound); }

  // Runs `hook` exactly once, when the stream is finished, cancelled or
  // overrun (at once when it already has been), with the reason and outside
  // the stream's lock. A later call replaces a hook that has not run yet.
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

  // The next element, or nothing once the stream has ended; throws a
  // std::system_error that isStreamOverrun() tells once the stream was
  // overrun. Resumes on the awaiting coroutine's executor. Cancelling the
  // awaiting operation (for example by racing it against a timer) throws
  // operation_aborted and keeps the stream open.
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
