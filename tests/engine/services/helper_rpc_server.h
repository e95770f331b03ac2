// A real router on a Unix socket with two routes whose operations the test
// gives: the unary StartInstance and the server-streaming StreamLogs. The
// generic helpers of the engine's gRPC service are tested through it, where
// calls are cancelled and statuses are made.
#pragma once

#include <grpcpp/channel.h>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "rpc_harness.h"
#include "wire/container_engine_service.h"
#include "wire/router.h"

namespace mirn::testing {

class HelperRpcServer {
 public:
  using Unary = std::function<asio::awaitable<wire::v1::StartInstanceResponse>(wire::CallContext&)>;
  using Streaming =
      std::function<asio::awaitable<void>(wire::ResponseWriter<wire::v1::LogEntry>&, wire::CallContext&)>;

  HelperRpcServer(Unary unary, Streaming streaming);
  // Shuts the server down, which ends every call, then joins the pool the
  // operations ran on.
  ~HelperRpcServer();
  HelperRpcServer(const HelperRpcServer&) = delete;
  HelperRpcServer& operator=(const HelperRpcServer&) = delete;

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

 private:
  wire::testing::ShortTempDir socket_;
  asio::thread_pool threads_{2};
  wire::Router router_{threads_.get_executor()};
  std::optional<wire::testing::ServerHost> host_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace mirn::testing
