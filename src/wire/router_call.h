// One call that the router serves, from its first read to OnDone.
#pragma once

#include "wire/call_context.h"
#include "wire/call_gate.h"
#include "wire/metadata.h"
#include "wire/response_writer.h"
#include "wire/route.h"

#include <grpcpp/generic/async_generic_service.h>
#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace mirn::wire {

class RouterCall final : public grpc::ServerGenericBidiReactor,
                         public ResponseSink,
                         public std::enable_shared_from_this<RouterCall> {
 public:
  // Starts serving the call; `route` is null for an unknown path. The call
  // keeps itself alive until gRPC is done with it, and anything that may
  // still resume it (the gate, the operation) holds it too.
  static RouterCall* start(std::shared_ptr<const Route> route, std::shared_ptr<CallGate> gate,
                           asio::any_io_executor executor, grpc::GenericCallbackServerContext& context);

  RouterCall(std::shared_ptr<const Route> route, std::shared_ptr<CallGate> gate, asio::any_io_executor executor,
             grpc::GenericCallbackServerContext& context);

  void OnReadDone(bool ok) override;
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

  asio::awaitable<void> send(grpc::ByteBuffer message) override;

 private:
  enum class Phase { reading, atGate, running, finished };

  struct PendingWrite {
    grpc::ByteBuffer bytes;
    std::function<void(bool)> sent;
  };

  struct Ending {
    grpc::Status status;
    Metadata trailers;
  };

  void begin();
  void admitted(const grpc::Status& status);
  void runOnStrand();
  asio::awaitable<void> runOperation();
  void operationEnded(const std::exception_ptr& error);
  void enqueue(grpc::ByteBuffer bytes, std::function<void(bool)> sent);
  // Ends the call with `ending`; the caller has moved the phase to finished.
  void finish(const Ending& ending);

  const std::shared_ptr<const Route> route_;
  const std::shared_ptr<CallGate> gate_;
  asio::strand<asio::any_io_executor> strand_;
  grpc::GenericCallbackServerContext& serverContext_;
  CallContext callContext_;

  std::mutex mutex_;
  std::shared_ptr<RouterCall> self_;
  Phase phase_ = Phase::reading;
  grpc::ByteBuffer readBuffer_;
  grpc::ByteBuffer request_;
  std::size_t messageCount_ = 0;
  bool cancelled_ = false;
  bool writeInFlight_ = false;
  bool writesFailed_ = false;
  std::deque<PendingWrite> writes_;
  std::optional<Ending> endingAfterWrites_;

  // Touched only on the strand.
  asio::cancellation_signal cancelOperation_;
  bool operationRunning_ = false;
};

}  // namespace mirn::wire
