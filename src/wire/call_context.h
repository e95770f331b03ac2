// What a service operation learns about its call: whether the client has gone
// away. Request metadata is deliberately not exposed to operations.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace mirn::wire {

class CallContext {
 public:
  CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  bool isCancelled() const;

  // Runs `callback` once when the call is cancelled, or at once when it
  // already is, so an operation can always close what it opened for the call.
  // The callback runs on the thread that cancels; the router cancels on the
  // operation's own executor, and never once the operation has returned. It
  // must not block.
  void onCancel(std::function<void()> callback);

  // Marks the call cancelled and runs the registered callbacks in order.
  // Later calls do nothing.
  void cancel();

  // Drops the registered callbacks without running them, once the operation
  // they belong to has returned: they may refer to what it has destroyed.
  void dropCallbacks();

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::function<void()>> callbacks_;
};

}  // namespace mirn::wire
