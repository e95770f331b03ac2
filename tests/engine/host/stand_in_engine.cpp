// A stand-in for the engine program, for the launcher's tests: it serves the
// control socket like the engine, and its first ping makes the socket folder,
// a scripted gRPC engine on its socket and the data root's link as the
// engine's start does. It runs until SIGTERM or until a Shutdown call, which
// it logs; with STAND_IN_IGNORES_SHUTDOWN set it stays after Shutdown. With
// STAND_IN_HANGS_START set, its first ping takes the data root's lock, as the
// engine's start does first, and then never answers: a start that hangs.
// Either way the data root's lock is taken first, as the engine's start does.
// Until it holds that lock it ends with the launcher that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/host/control_delegate.h"
#include "fake_engine.h"
#include "engine/host/control_socket_server.h"
#include "engine/host/launcher_tie.h"
#include "engine/host/socket_directories.h"
#include "platform/private_directory.h"
#include "platform/signals.h"

namespace {

namespace fs = std::filesystem;
using namespace mirn;

class StandInDelegate : public ControlDelegate {
 public:
  explicit StandInDelegate(std::shared_ptr<LauncherTie> launcher) : launcher_(std::move(launcher)) {}

  void configure(std::string mirnPrefix, ReplyTo<bool> reply) override {
    std::unique_lock lock(mutex_);
    if (socketPath_) {
      lock.unlock();
      reply(false);
      return;
    }
    // Relative roots resolve against the working folder, "/" under the launcher.
    root_ = fs::absolute(mirnPrefix);
    lock.unlock();
    reply(true);
  }

  void ping(ReplyTo<control::PingReply> reply) override {
    std::unique_lock lock(mutex_);
    if (!root_) {
      lock.unlock();
      reply({std::nullopt, "ping() called before configure()"});
      return;
    }
    if (rootLock_ < 0) {
      fs::create_directories(*root_);
      rootLock_ = ::open((*root_ / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (rootLock_ >= 0 && ::flock(rootLock_, LOCK_EX | LOCK_NB) == 0) {
        std::cerr << "Stand-in engine holds " << root_->string() << std::endl;
      }
      if (launcher_) launcher_->release();
    }
    if (std::getenv("STAND_IN_HANGS_START") != nullptr) {
      hungPing_ = std::move(reply);
      return;
    }
    if (!socketPath_) {
      const SocketPaths paths = SocketPaths::forProcess(fs::temp_directory_path(), ::getpid());
      makePrivateDirectory(paths.directory);
      engine_ = std::make_unique<testing::FakeEngine>(paths.directory.string());
      const bool ignoresShutdown = std::getenv("STAND_IN_IGNORES_SHUTDOWN") != nullptr;
      engine_->script("Shutdown", {testing::Answer{.then = [ignoresShutdown, engine = engine_.get()] {
                        const auto requests = engine->requests<wire::v1::ShutdownRequest>("Shutdown");
                        std::cerr << "Shutdown stop_containers=" << requests.back().stop_containers() << std::endl;
                        if (!ignoresShutdown) ::kill(::getpid(), SIGTERM);
                      }}});
      fs::create_directories(*root_);
      fs::remove(*root_ / "engine.sock");
      fs::create_symlink(paths.engineSocket, *root_ / "engine.sock");
      socketPath_ = paths.engineSocket.string();
      std::cerr << "Stand-in engine serves " << root_->string() << std::endl;
    }
    const std::string path = *socketPath_;
    lock.unlock();
    reply({path, std::nullopt});
  }

  void createProcess(control::CreateProcessRequest, ReplyTo<control::CreateProcessReply> reply) override {
    reply({std::nullopt, "Daemon service not started"});
  }
  void startProcess(std::string, ReplyTo<control::ErrorReply> reply) override { reply({"Daemon service not started"}); }
  void withdrawProcess(std::string) override {}
  void waitProcess(std::string, ReplyTo<control::WaitProcessReply> reply) override {
    reply({1, "Daemon service not started"});
  }
  void resizeProcess(std::string, std::uint16_t, std::uint16_t, ReplyTo<control::ErrorReply> reply) override {
    reply({"Daemon service not started"});
  }
  void killProcess(std::string, std::int32_t, ReplyTo<control::ErrorReply> reply) override {
    reply({"Daemon service not started"});
  }

 private:
  std::mutex mutex_;
  std::optional<fs::path> root_;
  std::optional<std::string> socketPath_;
  std::unique_ptr<testing::FakeEngine> engine_;
  int rootLock_ = -1;
  ReplyTo<control::PingReply> hungPing_;
  const std::shared_ptr<LauncherTie> launcher_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--control-socket") {
    std::cerr << "usage: stand_in_engine --control-socket PATH" << std::endl;
    return 64;
  }
  ignoreSigpipe();
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // As the engine: it ends with its launcher until it holds the data root.
  const std::shared_ptr<LauncherTie> launcher = LauncherTie::takeOver([](const std::string& reason) {
    std::cerr << reason << std::endl;
    std::_Exit(1);
  });
  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread loop([&context] { context.run(); });
  StandInDelegate delegate(launcher);
  {
    ControlSocketServer server(context.get_executor(), argv[2], delegate);
    try {
      server.listen();
    } catch (const std::exception& error) {
      std::cerr << error.what() << std::endl;
      std::_Exit(1);
    }
    server.start();
    std::cerr << "Stand-in engine " << ::getpid() << " started" << std::endl;
    int received = 0;
    sigwait(&signals, &received);
  }
  work.reset();
  context.stop();
  loop.join();
  return 0;
}
