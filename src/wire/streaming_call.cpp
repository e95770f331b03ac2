/*
 * Bridges gRPC's callback reactor to coroutines. `start` sends the request and the first read;
 * from then on the reactions and the awaiting coroutines meet in fields guarded by mutex_.
 * Whichever side arrives first leaves an outcome or a waiter there, and the other picks it up.
 * Completions run after the lock is released, since resumed code may take it again.
 */
#include "wire/streaming_call.h"

#include "wire/await_completion.h"
#include "wire/callback_queue.h"
#include "wire/metadata.h"

#include <utility>

namespace mirn::wire {

std::shared_ptr<StreamingCall> StreamingCall::start(const std::shared_ptr<grpc::Channel>& channel,
                                                    const std::string& path, const Metadata& metadata,
                                                    grpc::ByteBuffer request, const CallOptions& options) {
  holdCallbackQueue();
  const auto call = std::make_shared<StreamingCall>(channel);
  // This may throw, so it comes before self_ is set; otherwise the call would own itself with no
  // OnDone to end that.
  prepareClientContext(call->context_, metadata, options);
  // gRPC reads the buffer after this function returns, so the call has to own it.
  call->request_ = std::move(request);
  // gRPC may still call the reactor after every owner outside has gone.
  call->self_ = call;
  call->stub_.PrepareBidiStreamingCall(&call->context_, path, grpc::StubOptions(), call.get());
  // Reads are started from outside the reactions, so the call needs a hold
  // until its reader is done with it.
  call->AddHold();
  call->StartWriteLast(&call->request_, grpc::WriteOptions());
  call->StartRead(&call->readBuffer_);
  call->StartCall();
  return call;
}

StreamingCall::StreamingCall(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {}

// Only one next() may be pending: there is a single waiter slot and a single read buffer. Once the
// end is reached, further calls answer from the final status alone.
asio::awaitable<std::optional<grpc::ByteBuffer>> StreamingCall::next() {
  bool ended = false;
  {
    const std::lock_guard lock(mutex_);
    ended = endReached_;
  }
  if (!ended) {
    // Named rather than temporary: g++ 12 can destroy the captures of a
    // temporary lambda in a co_await expression twice.
    auto takeRead = [call = shared_from_this()](std::function<void(bool)> completion) {
      std::optional<bool> outcome;
      {
        const std::lock_guard lock(call->mutex_);
        outcome = std::exchange(call->readOutcome_, std::nullopt);
        // Stored under the lock that OnReadDone takes, so no outcome can slip in between the check
        // and the store.
        if (!outcome) call->readWaiter_ = std::move(completion);
      }
      if (outcome) completion(*outcome);
    };
    auto cancelCall = [call = shared_from_this()] { call->cancel(); };
    auto reading = awaitCompletion<bool>(std::move(takeRead), std::move(cancelCall));
    const bool gotMessage = co_await std::move(reading);
    if (gotMessage) {
      // The message is moved out before the next read starts, because that read fills the same
      // buffer.
      grpc::ByteBuffer message = std::move(readBuffer_);
      readBuffer_.Clear();
      StartRead(&readBuffer_);
      co_return message;
    }
    {
      const std::lock_guard lock(mutex_);
      endReached_ = true;
    }
    // OnDone cannot run while the hold exists, so waiting for the final status before this would
    // never finish.
    releaseHold();
  }
  const grpc::Status status = co_await finalStatus();
  if (!status.ok()) throw RpcError::fromStatus(status, trailingMetadata());
  co_return std::nullopt;
}

asio::awaitable<void> StreamingCall::close() {
  bool ended = false;
  {
    const std::lock_guard lock(mutex_);
    ended = endReached_ || status_.has_value();
  }
  if (!ended) cancel();
  releaseHold();
  co_await finalStatus();
}

// Both next() and close() come here, but the one AddHold allows one RemoveHold. The lock is
// dropped first because OnDone, which this may let run, takes it too.
void StreamingCall::releaseHold() {
  {
    const std::lock_guard lock(mutex_);
    if (std::exchange(holdReleased_, true)) return;
  }
  RemoveHold();
}

// The status stays in status_, so any number of callers can ask, before or after the end.
asio::awaitable<grpc::Status> StreamingCall::finalStatus() {
  auto takeStatus = [call = shared_from_this()](std::function<void(grpc::Status)> completion) {
    std::optional<grpc::Status> status;
    {
      const std::lock_guard lock(call->mutex_);
      status = call->status_;
      if (!status) call->statusWaiters_.push_back(std::move(completion));
    }
    if (status) completion(*status);
  };
  auto cancelCall = [call = shared_from_this()] { call->cancel(); };
  auto ending = awaitCompletion<grpc::Status>(std::move(takeStatus), std::move(cancelCall));
  co_return co_await std::move(ending);
}

Metadata StreamingCall::initialMetadata() const {
  const std::lock_guard lock(mutex_);
  return initialMetadata_;
}

Metadata StreamingCall::trailingMetadata() const {
  const std::lock_guard lock(mutex_);
  return trailingMetadata_;
}

void StreamingCall::OnReadInitialMetadataDone(const bool ok) {
  if (!ok) return;
  Metadata metadata = metadataFrom(context_.GetServerInitialMetadata());
  const std::lock_guard lock(mutex_);
  initialMetadata_ = std::move(metadata);
}

void StreamingCall::OnReadDone(const bool ok) {
  std::function<void(bool)> waiter;
  {
    const std::lock_guard lock(mutex_);
    waiter = std::exchange(readWaiter_, nullptr);
    if (!waiter) readOutcome_ = ok;
  }
  if (waiter) waiter(ok);
}

// Status and trailers are published together before a waiter runs, so next() finds the trailers
// when it builds its error.
void StreamingCall::OnDone(const grpc::Status& status) {
  std::vector<std::function<void(grpc::Status)>> waiters;
  std::shared_ptr<StreamingCall> self;
  Metadata trailing = metadataFrom(context_.GetServerTrailingMetadata());
  {
    const std::lock_guard lock(mutex_);
    trailingMetadata_ = std::move(trailing);
    status_ = status;
    waiters.swap(statusWaiters_);
    self = std::move(self_);
  }
  for (const auto& waiter : waiters) waiter(status);
  // `self` may be the last owner; the call is destroyed when it goes.
}

}  // namespace mirn::wire
