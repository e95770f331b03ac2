#include "logic/engine_channel.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "wire/reply_limits.h"

namespace mirn {

namespace {

// One method configuration whose empty name covers every method of every
// service; no timeout, no retry or hedging policy.
constexpr const char* kServiceConfig = R"({"methodConfig":[{"name":[{}],"waitForReady":true}]})";

// How often a watch that sees no change asks whether it is still wanted.
constexpr auto kWantedCheckInterval = std::chrono::milliseconds(500);

class ChannelWatch {
 public:
  ChannelWatch(std::shared_ptr<grpc::Channel> channel, std::function<bool()> wanted,
               std::function<void(ConnectionEnd)> onEnd)
      : channel_(std::move(channel)), wanted_(std::move(wanted)), onEnd_(std::move(onEnd)) {
    lastState_ = channel_->GetState(false);
    wasReady_ = lastState_ == GRPC_CHANNEL_READY;
    leftIdle_ = lastState_ != GRPC_CHANNEL_IDLE;
  }

  // Called on the watch thread when the state changed or the wait timed out.
  // Returns whether the watch goes on.
  //
  // The state is read some time after the change was signalled, so a short
  // READY can pass unseen. A channel that has left its first IDLE only comes
  // back to IDLE once a connection it had established is gone (a failed
  // attempt stays in TRANSIENT_FAILURE), so that return counts as the end
  // of an established connection too.
  bool step() {
    const grpc_connectivity_state state = channel_->GetState(false);
    if (state != lastState_) {
      lastState_ = state;
      if (state == GRPC_CHANNEL_READY) {
        wasReady_ = true;
      } else if (state == GRPC_CHANNEL_IDLE ? leftIdle_ : wasReady_ && state != GRPC_CHANNEL_CONNECTING) {
        if (wanted_()) onEnd_(state == GRPC_CHANNEL_TRANSIENT_FAILURE ? ConnectionEnd::failed : ConnectionEnd::closed);
        return false;
      }
      if (state != GRPC_CHANNEL_IDLE) leftIdle_ = true;
    }
    return wanted_();
  }

  void arm(grpc::CompletionQueue& queue) {
    channel_->NotifyOnStateChange(lastState_, std::chrono::system_clock::now() + kWantedCheckInterval, &queue, this);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::function<bool()> wanted_;
  std::function<void(ConnectionEnd)> onEnd_;
  grpc_connectivity_state lastState_;
  bool wasReady_;
  bool leftIdle_;
};

// The completion queue of every watch, drained by one thread until the
// process ends: then the queue is shut down, each armed watch comes back by
// its next check at the latest and is dropped, and the thread is joined,
// before gRPC itself is torn down.
class WatchThread {
 public:
  WatchThread() : thread_([this] { run(); }) {}
  ~WatchThread() {
    {
      const std::lock_guard lock(mutex_);
      ending_ = true;
      queue_.Shutdown();
    }
    thread_.join();
  }
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  void add(std::unique_ptr<ChannelWatch> watch) {
    // A shut-down queue takes nothing more.
    const std::lock_guard lock(mutex_);
    if (ending_) return;
    // The queue owns the watch while it is armed; run() takes it back.
    watch->arm(queue_);
    static_cast<void>(watch.release());
  }

 private:
  void run() {
    void* tag = nullptr;
    bool changed = false;
    while (queue_.Next(&tag, &changed)) {
      std::unique_ptr<ChannelWatch> watch(static_cast<ChannelWatch*>(tag));
      if (watch->step()) add(std::move(watch));
    }
  }

  std::mutex mutex_;
  bool ending_ = false;
  grpc::CompletionQueue queue_;
  std::thread thread_;
};

WatchThread& watchThread() {
  static WatchThread thread;
  return thread;
}

}  // namespace

std::shared_ptr<grpc::Channel> makeEngineChannel(const std::string& path) {
  grpc::ChannelArguments arguments;
  arguments.SetServiceConfigJSON(kServiceConfig);
  arguments.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC's default of 4 MiB would refuse the larger replies the engine sends
  // (an Exec reply carries up to 16 MiB of each output stream).
  static_assert(wire::kMaxReplyBytes <= INT_MAX);
  arguments.SetMaxReceiveMessageSize(static_cast<int>(wire::kMaxReplyBytes));
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), arguments);
}

void watchEngineChannel(std::shared_ptr<grpc::Channel> channel, std::function<bool()> wanted,
                        std::function<void(ConnectionEnd)> onEnd) {
  watchThread().add(std::make_unique<ChannelWatch>(std::move(channel), std::move(wanted), std::move(onEnd)));
}

}  // namespace mirn
