// Fan-out of one source to any number of async-stream subscribers: every
// element sent goes to every live subscriber, and a subscriber that goes away
// (cancels or destroys its stream) is removed by its termination hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async_stream.h"

namespace mirn {

template <class T>
class StreamBroadcaster {
 public:
  StreamBroadcaster() = default;
  StreamBroadcaster(const StreamBroadcaster&) = delete;
  StreamBroadcaster& operator=(const StreamBroadcaster&) = delete;
  // Destroying the broadcaster finishes every subscriber's stream.
  ~StreamBroadcaster() { finishAll(); }

  // A new subscriber that gets every element sent from now on.
  AsyncStream<T> subscribe() {
    auto [stream, continuation] = makeAsyncStream<T>();
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(subscribers_->mutex);
      id = subscribers_->nextId++;
    }
    continuation.onTermination([weak = std::weak_ptr(subscribers_), id](StreamTermination) {
      if (const auto subscribers = weak.lock()) subscribers->remove(id);
    });
    {
      const std::lock_guard lock(subscribers_->mutex);
      subscribers_->live.emplace(id, std::move(continuation));
    }
    return std::move(stream);
  }

  // Sends a copy of `value` to every live subscriber. Concurrent sends reach
  // all subscribers in one order.
  void send(const T& value) {
    std::vector<AsyncStreamContinuation<T>> gone;
    {
      const std::lock_guard lock(subscribers_->mutex);
      for (auto it = subscribers_->live.begin(); it != subscribers_->live.end();) {
        if (it->second.yield(value)) {
          ++it;
        } else {
          gone.push_back(std::move(it->second));
          it = subscribers_->live.erase(it);
        }
      }
    }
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
    std::mutex mutex;
    std::map<std::uint64_t, AsyncStreamContinuation<T>> live;
    std::uint64_t nextId = 0;

    void remove(std::uint64_t id) {
      std::optional<AsyncStreamContinuation<T>> removed;
      const std::lock_guard lock(mutex);
      if (const auto it = live.find(id); it != live.end()) {
        removed.emplace(std::move(it->second));
        live.erase(it);
      }
    }
  };

  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

}  // namespace mirn
