// A server-streaming call over gRPC's generic stub, read from an asio
// coroutine one message at a time.
#pragma once

#include "wire/call_options.h"
#include "wire/rpc_error.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirn::wire {

class StreamingCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                            public std::enable_shared_from_this<StreamingCall> {
 public:
  // Sends the one request and half-closes. Throws RpcError INVALID_ARGUMENT
  // for metadata that gRPC could not send, before anything is sent.
  static std::shared_ptr<StreamingCall> start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                                              const Metadata& metadata, grpc::ByteBuffer request,
                                              const CallOptions& options);

  explicit StreamingCall(const std::shared_ptr<grpc::Channel>& channel);

  // The next encoded message, or nothing at a successful end. Throws the
  // RpcError of a failed end. One read is kept in flight ahead of the caller.
  // A terminal cancellation of the awaiting coroutine cancels the call.
  asio::awaitable<std::optional<grpc::ByteBuffer>> next();

  // Cancels the call if it is still open, from any thread.
  void cancel() { context_.TryCancel(); }

  // Cancels the call unless its end has been read, and waits until gRPC is
  // done with it.
  asio::awaitable<void> close();

  Metadata initialMetadata() const;
  Metadata trailingMetadata() const;

  void OnReadInitialMetadataDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& status) override;

 private:
  void releaseHold();
  asio::awaitable<grpc::Status> finalStatus();

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer readBuffer_;

  mutable std::mutex mutex_;
  std::shared_ptr<StreamingCall> self_;
  std::optional<bool> readOutcome_;
  std::function<void(bool)> readWaiter_;
  bool endReached_ = false;
  bool holdReleased_ = false;
  std::optional<grpc::Status> status_;
  std::vector<std::function<void(grpc::Status)>> statusWaiters_;
  Metadata initialMetadata_;
  Metadata trailingMetadata_;
};

}  // namespace mirn::wire
