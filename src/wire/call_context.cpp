/*
 * Guards the cancelled flag and the callbacks with one mutex, so a callback is either stored for
 * `cancel` or run at once, in both cases outside the lock.
 */
#include "wire/call_context.h"

#include <utility>

namespace mirn::wire {

bool CallContext::isCancelled() const {
  const std::lock_guard lock(mutex_);
  return cancelled_;
}

void CallContext::onCancel(std::function<void()> callback) {
  {
    const std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void CallContext::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    const std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  for (const auto& callback : callbacks) callback();
}

void CallContext::dropCallbacks() {
  // Declared before the lock, so the callbacks are destroyed after the mutex is released.
  std::vector<std::function<void()>> callbacks;
  const std::lock_guard lock(mutex_);
  callbacks.swap(callbacks_);
}

}  // namespace mirn::wire
