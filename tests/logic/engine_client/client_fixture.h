// An engine client on a data root whose `engine.sock` links to a fake engine
// in a socket folder of its own, with caches kept apart per test.
#pragma once

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fake_engine.h"
#include "log_capture.h"
#include "logic/engine_client.h"

namespace mirn::testing {

class EngineClientFixture : public ::testing::Test {
 public:
  EngineClientFixture() {
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
    startEngine("e1");
  }
  // Every coroutine the client started runs on `threads_` and holds work on
  // it. They must all have ended before the pool goes: the followers are
  // cancelled, the engine's shutdown ends every call in flight, and join()
  // waits for the last of them.
  ~EngineClientFixture() override {
    if (client_) run(client_->disconnect());
    client_.reset();
    engine_.reset();
    threads_.join();
    unsetenv("XDG_CACHE_HOME");
  }

  // A fresh fake engine in `<root>/<folder>`, with the link pointing at it.
  void startEngine(const std::string& folder) {
    const std::string directory = root_ + "/" + folder;
    std::filesystem::create_directories(directory);
    engine_.reset();
    engine_ = std::make_unique<FakeEngine>(directory);
    std::filesystem::remove(linkPath());
    std::filesystem::create_symlink(engine_->socketPath(), linkPath());
  }
  void stopEngine() { engine_.reset(); }

  std::string linkPath() const { return root_ + "/engine.sock"; }

  std::shared_ptr<EngineClient> makeClient(const std::string& socketPath) {
    return EngineClient::create(threads_.get_executor(), socketPath,
                                LogFollowerSettings{.attempts = 3, .pause = std::chrono::milliseconds(5)});
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(threads_, std::move(task), asio::use_future).get();
  }

  // Every remaining item of the stream, up to its end.
  template <class T>
  std::vector<T> drain(AsyncStream<T>& stream) {
    auto collect = [&stream]() -> asio::awaitable<std::vector<T>> {
      std::vector<T> items;
      while (auto item = co_await stream.next()) items.push_back(std::move(*item));
      co_return items;
    };
    return run(collect());
  }

  template <class T>
  std::optional<T> nextItem(AsyncStream<T>& stream) {
    return run(stream.next());
  }

  bool connected() { return run(client_->hasConnection()); }

  wire::testing::ShortTempDir directory_;
  std::string root_ = directory_.path();
  asio::thread_pool threads_{3};
  std::unique_ptr<FakeEngine> engine_;
  std::shared_ptr<EngineClient> client_ = makeClient(linkPath());
};

}  // namespace mirn::testing
