// Fan-out of one source to any number of async-stream subscribers: every
// element sent goes to every live subscriber, and a subscriber that goes away
// (cancels or destroys its stream) is removed by its termination hook.
//
// Each subscriber's stream has the broadcaster's bound: one that falls behind
// it has its stream ended as overrun (its next() throws, isStreamOverrun) and
// is removed, with one log line, so a slow subscriber neither grows memory
// without end nor holds up the sender or the other subscribers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async_stream.h"

namespace mirn {

// Logs that the subscriber `who` fell behind and had its stream ended; for
// the broadcaster, and for producers that bound streams of their own.
void logStreamOverrun(std::string_view who);

template <class T>
class StreamBroadcaster {
 public:
  // `who` names the subscribers in the log line of an overrun, for example
  // "A follower of the log i1/web".
  StreamBroadcaster(BufferBound<T> bound, std::string who) : bound_(bound) {
    subscribers_->who = std::move(who);
  }
  StreamBroadcaster(const StreamBroadcaster&) = delete;
  StreamBroadcaster& operator=(const StreamBroadcaster&) = delete;
  // Destroying the broadcaster finishes every subscriber's stream.
  ~StreamBroadcaster() { finishAll(); }

  // A new subscriber that gets every element sent from now on.
  AsyncStream<T> subscribe() {
    auto [stream, continuation] = makeAsyncStream<T>();
    continuation.limitBuffer(bound_);
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(subscribers_->mutex);
      id = subscribers_->nextId++;
    }
    continuation.onTermination([weak = std::weak_ptr(subscribers_), id](StreamTermination why) {
      const auto subscribers = weak.lock();
      if (!subscribers) return;
      subscribers->remove(id);
      if (why == StreamTermination::overrun) logStreamOverrun(subscribers->who);
    });
    {
      const std::lock_guard lock(subscribers_->mutex);
      subscribers_->live.emplace(id, std::move(continuation));
    }
    return std::move(stream);
  }

  // Sends a copy of `value` to every live subscriber. Concurrent sends reach
  // all subscribers in one order. Never waits for a subscriber.
  void send(const T& value) {
    // Sends take turns; the subscribers' lock is not held while yielding,
    // since an overrun runs the termination hook, which takes it.
    const std::lock_guard turn(subscribers_->sending);
    auto& sendingTo = subscribers_->sendingTo;
    {
      const std::lock_guard lock(subscribers_->mutex);
      sendingTo.assign(subscribers_->live.begin(), subscribers_->live.end());
    }
    for (const auto& [id, continuation] : sendingTo) {
      if (!continuation.yield(value)) subscribers_->remove(id);
    }
    // Keeps its room for the next send: a log sends once per line.
    sendingTo.clear();
  }

  // Finishes every current subscriber's stream; later subscribers are served
  // as usual.
  void finishAll() {
    std::map<std::uint64_t, AsyncStreamContinuation<T>> finishing;
    {
      const std::lock_guard lock(subscribers_->mutex);
      finishing.swap(subscribers_->live);
    }
    // Outside the lock: finishing runs the hooks, which take it.
    for (const auto& [id, continuation] : finishing) continuation.finish();
  }

  std::size_t subscriberCount() const {
    const std::lock_guard lock(subscribers_->mutex);
    return subscribers_->live.size();
  }

 private:
  struct Subscribers {
    std::mutex sending;
    // Under `sending`: the subscribers of the send under way.
    std::vector<std::pair<std::uint64_t, AsyncStreamContinuation<T>>> sendingTo;
    std::mutex mutex;
    std::map<std::uint64_t, AsyncStreamContinuation<T>> live;
    std::uint64_t nextId = 0;
    std::string who;

    void remove(std::uint64_t id) {
      std::optional<AsyncStreamContinuation<T>> removed;
      const std::lock_guard lock(mutex);
      if (const auto it = live.find(id); it != live.end()) {
        removed.emplace(std::move(it->second));
        live.erase(it);
      }
    }
  };

  BufferBound<T> bound_;
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

}  // namespace mirn
