#include "wire/router_call.h"

#include "platform/logger.h"
#include "wire/await_completion.h"
#include "wire/rpc_error.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <string>
#include <utility>
#include <vector>

namespace mirn::wire {
namespace {

const Logger& logger() {
  static const Logger instance("software.quorvantic.Mirn.ContainerEngine", "Router");
  return instance;
}

grpc::Status cancelledStatus() { return grpc::Status(grpc::StatusCode::CANCELLED, "Call was cancelled."); }

}  // namespace

RouterCall* RouterCall::start(std::shared_ptr<const Route> route, std::shared_ptr<CallGate> gate,
                              asio::any_io_executor executor, grpc::GenericCallbackServerContext& context) {
  const auto call = std::make_shared<RouterCall>(std::move(route), std::move(gate), std::move(executor), context);
  call->begin();
  return call.get();
}

RouterCall::RouterCall(std::shared_ptr<const Route> route, std::shared_ptr<CallGate> gate,
                       asio::any_io_executor executor, grpc::GenericCallbackServerContext& context)
    : route_(std::move(route)),
      gate_(std::move(gate)),
      strand_(asio::make_strand(std::move(executor))),
      serverContext_(context) {}

void RouterCall::begin() {
  self_ = shared_from_this();
  if (route_ == nullptr) {
    phase_ = Phase::finished;
    finish({grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method not found: " + serverContext_.method()), {}});
    return;
  }
  StartRead(&readBuffer_);
}

void RouterCall::OnReadDone(const bool ok) {
  if (ok) {
    {
      const std::lock_guard lock(mutex_);
      if (++messageCount_ == 1) request_ = std::move(readBuffer_);
      readBuffer_.Clear();
    }
    StartRead(&readBuffer_);
    return;
  }
  // The client half-closed, or the call is gone.
  bool gone = false;
  {
    const std::lock_guard lock(mutex_);
    if (phase_ != Phase::reading) return;
    gone = cancelled_ || serverContext_.IsCancelled();
    phase_ = gone ? Phase::finished : Phase::atGate;
  }
  if (gone) {
    finish({cancelledStatus(), {}});
    return;
  }
  if (gate_ == nullptr) {
    admitted(grpc::Status::OK);
    return;
  }
  gate_->admit(route_->method, [call = shared_from_this()](const grpc::Status& status) { call->admitted(status); });
}

void RouterCall::admitted(const grpc::Status& status) {
  std::optional<Ending> ending;
  {
    const std::lock_guard lock(mutex_);
    // A call cancelled while it waited has already ended.
    if (phase_ != Phase::atGate) return;
    if (!status.ok()) {
      ending = Ending{status, {}};
    } else if (messageCount_ == 0) {
      ending = Ending{grpc::Status(grpc::StatusCode::INTERNAL, "Empty stream."), {}};
    } else if (messageCount_ > 1) {
      ending = Ending{grpc::Status(grpc::StatusCode::INTERNAL, "Too many messages."), {}};
    }
    phase_ = ending ? Phase::finished : Phase::running;
  }
  if (ending) {
    finish(*ending);
    return;
  }
  asio::post(strand_, [call = shared_from_this()] { call->runOnStrand(); });
}

void RouterCall::runOnStrand() {
  {
    // A call whose client or server went away before it got here has ended.
    const std::lock_guard lock(mutex_);
    if (phase_ != Phase::running) return;
  }
  operationRunning_ = true;
  asio::co_spawn(strand_, runOperation(),
                 asio::bind_cancellation_slot(
                     cancelOperation_.slot(),
                     [call = shared_from_this()](const std::exception_ptr& error) { call->operationEnded(error); }));
  // When the client goes away the operation gets a terminal cancellation.
  // The signal belongs to the strand, and fires only while the operation runs.
  callContext_.onCancel([weakCall = weak_from_this()] {
    if (const auto call = weakCall.lock()) {
      asio::post(call->strand_, [call] {
        if (call->operationRunning_) call->cancelOperation_.emit(asio::cancellation_type::terminal);
      });
    }
  });
}

asio::awaitable<void> RouterCall::runOperation() {
  const BoundOperation operation = route_->bind(request_);
  co_await operation(*this, callContext_);
}

void RouterCall::operationEnded(const std::exception_ptr& error) {
  operationRunning_ = false;
  callContext_.dropCallbacks();
  Ending ending{grpc::Status::OK, {}};
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const RpcError& rpcError) {
      ending = Ending{rpcError.status(), rpcError.metadata()};
    } catch (...) {
      ending = Ending{grpc::Status(grpc::StatusCode::UNKNOWN, "Service method threw an unknown error."), {}};
    }
  }
  {
    // Messages written before the end go out first.
    const std::lock_guard lock(mutex_);
    // A call that was cancelled has ended, or ends once its writes are done.
    if (phase_ == Phase::finished || endingAfterWrites_) return;
    if (writeInFlight_) {
      endingAfterWrites_ = std::move(ending);
      return;
    }
    phase_ = Phase::finished;
  }
  finish(ending);
}

asio::awaitable<void> RouterCall::send(grpc::ByteBuffer message) {
  // Named rather than temporary: g++ 12 can destroy the captures of a
  // temporary lambda in a co_await expression twice.
  auto enqueueMessage = [call = shared_from_this(), message](std::function<void(bool)> completion) {
    call->enqueue(message, std::move(completion));
  };
  auto sending = awaitCompletion<bool>(std::move(enqueueMessage));
  const bool sent = co_await std::move(sending);
  if (!sent) throw RpcError(grpc::StatusCode::CANCELLED, "The call has ended.");
}

void RouterCall::enqueue(grpc::ByteBuffer bytes, std::function<void(bool)> sent) {
  grpc::ByteBuffer* startWith = nullptr;
  {
    const std::lock_guard lock(mutex_);
    if (!writesFailed_ && !cancelled_ && phase_ == Phase::running) {
      writes_.push_back(PendingWrite{std::move(bytes), std::move(sent)});
      if (!writeInFlight_) {
        writeInFlight_ = true;
        startWith = &writes_.front().bytes;
      }
    }
  }
  if (startWith != nullptr) {
    StartWrite(startWith);
  } else if (sent) {
    sent(false);
  }
}

void RouterCall::OnWriteDone(const bool ok) {
  std::vector<std::function<void(bool)>> failed;
  std::function<void(bool)> done;
  grpc::ByteBuffer* next = nullptr;
  std::optional<Ending> ending;
  {
    const std::lock_guard lock(mutex_);
    done = std::move(writes_.front().sent);
    writes_.pop_front();
    if (!ok) {
      writesFailed_ = true;
      for (auto& write : writes_) failed.push_back(std::move(write.sent));
      writes_.clear();
    }
    if (!writes_.empty()) {
      next = &writes_.front().bytes;
    } else {
      writeInFlight_ = false;
      if (endingAfterWrites_) {
        ending = std::move(endingAfterWrites_);
        endingAfterWrites_.reset();
        phase_ = Phase::finished;
      }
    }
  }
  done(ok);
  for (const auto& write : failed) write(false);
  if (next != nullptr) StartWrite(next);
  if (ending) finish(*ending);
}

void RouterCall::OnCancel() {
  bool endNow = false;
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    // A call held by the gate or running ends now, so the server can shut
    // down: some operations run on to their end whatever happens to their
    // call, and a server shutting down waits for every call. The gate's later
    // resume, or the operation's end, finds it finished. A write in flight
    // fails now that the call is cancelled, and its completion ends the call.
    if (phase_ == Phase::atGate || (phase_ == Phase::running && !writeInFlight_)) {
      phase_ = Phase::finished;
      endNow = true;
    } else if (phase_ == Phase::running && !endingAfterWrites_) {
      endingAfterWrites_ = Ending{cancelledStatus(), {}};
    }
  }
  if (endNow) finish({cancelledStatus(), {}});
  // The operation's cancel callbacks run on its strand, so they never race
  // with its body, and never run once it has returned.
  asio::post(strand_, [call = shared_from_this()] { call->callContext_.cancel(); });
}

void RouterCall::OnDone() {
  std::shared_ptr<RouterCall> self;
  {
    const std::lock_guard lock(mutex_);
    self = std::move(self_);
  }
  // `self` may be the last owner; the call is destroyed when it goes.
}

void RouterCall::finish(const Ending& ending) {
  for (const auto& [key, value] : ending.trailers) {
    if (const auto reason = invalidMetadataReason(key, value)) {
      logger().warning("Dropped a trailer gRPC cannot send: " + *reason);
      continue;
    }
    serverContext_.AddTrailingMetadata(key, value);
  }
  Finish(ending.status);
}

}  // namespace mirn::wire
