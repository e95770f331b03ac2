// Real gRPC servers on Unix sockets in short temporary directories, and the
// small tools the call tests share.
#pragma once

#include "wire/await_completion.h"
#include "wire/call_gate.h"
#include "wire/metadata.h"

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace mirn::wire::testing {

// The socket path must fit sun_path, so the directory sits directly in /tmp.
class ShortTempDir {
 public:
  ShortTempDir();
  ~ShortTempDir();
  ShortTempDir(const ShortTempDir&) = delete;
  ShortTempDir& operator=(const ShortTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string socketTarget() const { return "unix:" + path_ + "/s.sock"; }

 private:
  std::string path_;
};

// Serves one generic service on the socket until destroyed.
class ServerHost {
 public:
  ServerHost(grpc::CallbackGenericService& service, const std::string& target);
  ~ServerHost();

 private:
  std::unique_ptr<grpc::Server> server_;
};

std::shared_ptr<grpc::Channel> connect(const std::string& target);

// Threads that run the client coroutines of a test.
asio::thread_pool& clientThreads();

// Runs the coroutine on a strand of the client threads and waits for its result.
template <typename T>
T runAwaitable(asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(clientThreads()), std::move(task), asio::use_future).get();
}

// A one-shot event that coroutines await; cancelling a waiter releases it.
class Event {
 public:
  void set();
  bool isSet() const;
  asio::awaitable<void> wait();

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  int nextWaiter_ = 0;
  std::map<int, std::function<void(bool)>> waiters_;
};

// A gate the test opens or fails by hand.
class ManualGate final : public CallGate {
 public:
  void admit(const MethodInfo& method, std::function<void(grpc::Status)> resume) override;
  std::size_t waiting() const;
  void open();
  void fail(const grpc::Status& status);

 private:
  void settle(const grpc::Status& status);

  mutable std::mutex mutex_;
  std::optional<grpc::Status> outcome_;
  std::vector<std::function<void(grpc::Status)>> waiters_;
};

// What a call sent with a raw generic stream got back.
struct RawCallResult {
  grpc::Status status;
  std::vector<std::string> messages;
  Metadata initialMetadata;
  Metadata trailingMetadata;
};

// Sends exactly these request messages (any number, any bytes) and reads
// every response message until the end.
RawCallResult rawCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                      const std::vector<std::string>& requests, const Metadata& metadata = {});

// Metadata without the entries gRPC adds by itself.
Metadata customMetadata(const Metadata& metadata);

// Polls until the condition holds; gives up after a generous limit so a
// broken test fails instead of hanging.
bool eventually(const std::function<bool()>& condition);

}  // namespace mirn::wire::testing
