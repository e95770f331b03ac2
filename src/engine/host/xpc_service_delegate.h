// The seven operations of the control socket (the desktop application's
// service interface) over the engine's one server manager: `configure` sets
// the data root, `ping` starts the servers once and answers the gRPC
// socket's path, and five process operations create and drive interactive
// processes in running containers through the engine's process registry.
//
// `configure` and the first test of `ping` answer before returning; the rest
// runs in coroutines on the executor and replies from there. Process
// operations do not wait at the migration gate.
#pragma once

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/host/control_delegate.h"
#include "platform/logger.h"

namespace mirn {

class CrashReporter;
class GRPCServerManager;

// The data root `configure` takes from `text`: absolute (a relative one
// against the working folder), normal, without a trailing separator; nothing
// for an empty text or the file system's root.
std::optional<std::filesystem::path> soundDataRoot(const std::string& text);

class XPCServiceDelegate final : public ControlDelegate {
 public:
  // `crashReporter` gets a failed start when it was started; both must
  // outlive every operation's reply. `endAfterFailedStart`, when given, runs
  // once the ping that began a failed start has answered its error, whatever
  // the failure: a start is never tried again, so such an engine has nothing
  // to serve, and the program ends, leaving its control socket to the next.
  XPCServiceDelegate(asio::any_io_executor executor, GRPCServerManager& serverManager, CrashReporter& crashReporter,
                     std::function<void()> endAfterFailedStart = {});

  void configure(std::string mirnPrefix, ReplyTo<bool> reply) override;
  void ping(ReplyTo<control::PingReply> reply) override;
  void createProcess(control::CreateProcessRequest request, ReplyTo<control::CreateProcessReply> reply) override;
  void startProcess(std::string processId, ReplyTo<control::ErrorReply> reply) override;
  // Exit code 1 with the text on every failure.
  void waitProcess(std::string processId, ReplyTo<control::WaitProcessReply> reply) override;
  void resizeProcess(std::string processId, std::uint16_t width, std::uint16_t height,
                     ReplyTo<control::ErrorReply> reply) override;
  void killProcess(std::string processId, std::int32_t signal, ReplyTo<control::ErrorReply> reply) override;
  void withdrawProcess(std::string processId) override;

 private:
  asio::any_io_executor executor_;
  GRPCServerManager& serverManager_;
  CrashReporter& crashReporter_;
  std::function<void()> endAfterFailedStart_;
  const Logger logger_{"software.quorvantic.Mirn.XPCService", "main"};
};

}  // namespace mirn
