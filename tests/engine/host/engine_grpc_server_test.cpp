// The engine's gRPC server over its own listener: it serves again once a
// shortage of descriptors that made an accept fail has ended.
#include "engine/host/engine_grpc_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/migration_gate.h"
#include "platform/unique_fd.h"
#include "rpc_harness.h"
#include "scripted_services.h"
#include "vantorell/engine/v1/engine.grpc.pb.h"

namespace mirn {
namespace {

// What the process writes to its standard error while this lives, readable
// without a descriptor of its own.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    read_ = UniqueFd(ends[0]);
    const UniqueFd write(ends[1]);
    saved_ = UniqueFd(::fcntl(2, F_DUPFD_CLOEXEC, 0));
    ::dup2(write.get(), 2);
  }
  ~StandardErrorPipe() { ::dup2(saved_.get(), 2); }

  // Whether `text` was written within 30 s.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{read_.get(), POLLIN, 0};
      ::poll(&readable, 1, 1000);
      char buffer[4096];
      const ssize_t count = ::read(read_.get(), buffer, sizeof buffer);
      if (count > 0) seen_.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
  }

 private:
  UniqueFd read_;
  UniqueFd saved_;
  std::string seen_;
};

// Every descriptor the process may open is taken while this lives.
class DescriptorShortage {
 public:
  DescriptorShortage() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    rlimit lowered = saved_;
    lowered.rlim_cur = open + 16;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (UniqueFd taken(::dup(0)); taken; taken = UniqueFd(::dup(0))) fillers_.push_back(std::move(taken));
  }
  ~DescriptorShortage() {
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<UniqueFd> fillers_;
};

bool connectTo(int socket, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TEST(EngineGrpcServerTest, ServesAgainAfterAShortageOfDescriptorsFailedAnAccept) {
  wire::testing::ShortTempDir folder;
  const std::string path = folder.path() + "/s.sock";
  auto gate = std::make_shared<MigrationGate>();
  gate->markCompleted();
  asio::thread_pool pool(2);
  {
    EngineGrpcServer server(pool.get_executor(), path, std::make_shared<wire::testing::ScriptedEngine>(),
                            std::make_shared<wire::testing::ScriptedCatalog>(), gate);
    const UniqueFd early(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
      StandardErrorPipe log;
      const DescriptorShortage shortage;
      // Made before the shortage, this socket needs no new descriptor: the
      // server's accept of it is what fails.
      ASSERT_TRUE(connectTo(early.get(), path));
      ASSERT_TRUE(log.waitFor("Too many open files"));
    }

    auto stub = wire::v1::ContainerEngine::NewStub(wire::testing::connect("unix:" + path));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    wire::v1::PingResponse response;
    const grpc::Status status = stub->Ping(&context, wire::v1::PingRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    server.shutdown(std::chrono::milliseconds(0));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  pool.join();
}

}  // namespace
}  // namespace mirn
