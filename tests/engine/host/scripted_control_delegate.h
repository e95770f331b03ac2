// A control delegate whose answers a test decides: configure accepts until a
// ping has started the engine, pings answer a fixed socket path, waits stay
// pending until the test answers them, and the other operations echo what
// they were given.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/control_delegate.h"

namespace mirn::testing {

class ScriptedControlDelegate : public ControlDelegate {
 public:
  explicit ScriptedControlDelegate(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  void configure(std::string mirnPrefix, ReplyTo<bool> reply) override {
    std::unique_lock lock(mutex_);
    if (started_) {
      lock.unlock();
      reply(false);
      return;
    }
    prefixes_.push_back(std::move(mirnPrefix));
    lock.unlock();
    reply(true);
  }

  void ping(ReplyTo<control::PingReply> reply) override {
    std::unique_lock lock(mutex_);
    if (prefixes_.empty()) {
      lock.unlock();
      reply({std::nullopt, "ping() called before configure()"});
      return;
    }
    started_ = true;
    lock.unlock();
    reply({socketPath_, std::nullopt});
  }

  void createProcess(control::CreateProcessRequest request, ReplyTo<control::CreateProcessReply> reply) override {
    // Writes the command through the given standard output, so the test sees
    // that the descriptor arrived.
    if (request.streams.standardOutput) {
      std::string text;
      for (const auto& argument : request.command) text += argument + " ";
      [[maybe_unused]] const auto written = ::write(request.streams.standardOutput.get(), text.data(), text.size());
    }
    const int given = request.streams.standardInput.valid() + request.streams.standardOutput.valid() +
                      request.streams.standardError.valid();
    reply({"P-" + std::to_string(given), std::nullopt});
  }

  void startProcess(std::string processId, ReplyTo<control::ErrorReply> reply) override {
    reply({"started " + processId});
  }

  void waitProcess(std::string processId, ReplyTo<control::WaitProcessReply> reply) override {
    const std::lock_guard lock(mutex_);
    pendingWaits_[processId] = std::move(reply);
    changed_.notify_all();
  }

  void resizeProcess(std::string processId, std::uint16_t width, std::uint16_t height,
                     ReplyTo<control::ErrorReply> reply) override {
    reply({"resized " + processId + " " + std::to_string(width) + "x" + std::to_string(height)});
  }

  void killProcess(std::string processId, std::int32_t signal, ReplyTo<control::ErrorReply> reply) override {
    reply({"killed " + processId + " " + std::to_string(signal)});
  }

  void withdrawProcess(std::string processId) override {
    const std::lock_guard lock(mutex_);
    withdrawn_.push_back(std::move(processId));
    changed_.notify_all();
  }

  // Blocks until `count` processes were withdrawn and answers them.
  std::vector<std::string> awaitWithdrawn(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return withdrawn_.size() >= count; });
    return withdrawn_;
  }

  // Blocks until a wait for `processId` is pending, then answers it.
  void answerWait(const std::string& processId, std::int32_t exitCode) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pendingWaits_.count(processId) > 0; });
    auto reply = std::move(pendingWaits_[processId]);
    pendingWaits_.erase(processId);
    lock.unlock();
    reply({exitCode, std::nullopt});
  }

  std::vector<std::string> prefixes() const {
    const std::lock_guard lock(mutex_);
    return prefixes_;
  }

 private:
  const std::string socketPath_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> prefixes_;
  bool started_ = false;
  std::map<std::string, ReplyTo<control::WaitProcessReply>> pendingWaits_;
  std::vector<std::string> withdrawn_;
};

}  // namespace mirn::testing
