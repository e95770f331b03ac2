// A scripted engine served by the project's router on a real Unix socket:
// it records every request and answers each method as the test scripted it.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <asio/thread_pool.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_processes.h"
#include "rpc_harness.h"
#include "scripted_services.h"
#include "wire/router.h"
#include "wire/rpc_error.h"

namespace mirn::testing {

// One answer: once `opening` is set when given, the messages (the reply of a
// unary call, or the items of a stream), then `then` when given, then the
// error or the end; a held call stays open until the client cancels it.
struct Answer {
  std::shared_ptr<wire::testing::Event> opening;
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
  std::optional<wire::RpcError> error;
  bool holdOpen = false;
  std::function<void()> then;
};

template <class M>
std::shared_ptr<const google::protobuf::Message> message(M value) {
  return std::make_shared<M>(std::move(value));
}

class FakeEngine {
 public:
  // Serves on `<directory>/engine.sock`.
  explicit FakeEngine(const std::string& directory);
  ~FakeEngine();

  std::string socketPath() const { return socketPath_; }

  // Serves `<directory>/engine-fd.sock` from now on: the process calls that
  // have no script are answered for the processes created there.
  FakeProcesses& serveProcesses();

  // The answers to the next calls of `method`, in order; the last one answers
  // every later call. Without a script a call gets the empty reply.
  void script(const std::string& method, std::vector<Answer> answers);

  // The requests `method` received, in order.
  template <class M>
  std::vector<M> requests(const std::string& method) const {
    const std::lock_guard lock(mutex_);
    std::vector<M> result;
    if (const auto found = requests_.find(method); found != requests_.end()) {
      for (const auto& request : found->second) result.push_back(static_cast<const M&>(*request));
    }
    return result;
  }
  std::size_t callCount(const std::string& method) const;
  // Calls that the client cancelled while they were held open.
  std::size_t cancelledCount() const;

 private:
  asio::awaitable<void> answer(wire::testing::ScriptedCall& call);

  std::string socketPath_;
  std::string directory_;
  std::unique_ptr<FakeProcesses> processes_;
  asio::thread_pool threads_{2};
  std::shared_ptr<wire::testing::ScriptedEngine> engine_ = std::make_shared<wire::testing::ScriptedEngine>();
  std::shared_ptr<wire::testing::ScriptedCatalog> catalog_ = std::make_shared<wire::testing::ScriptedCatalog>();
  wire::Router router_{threads_.get_executor()};
  std::unique_ptr<wire::testing::ServerHost> host_;

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, std::vector<std::shared_ptr<google::protobuf::Message>>> requests_;
  std::size_t cancelled_ = 0;
};

}  // namespace mirn::testing
