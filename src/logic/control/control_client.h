// A blocking client of the engine's control socket, for the launcher and for
// tests. Calls are answered in order here: each call waits for the reply that
// carries its id.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logic/control/control_protocol.h"
#include "platform/unique_fd.h"

namespace mirn::control {

// One message as it came back: a reply's result or a refusal's reason.
struct ControlReply {
  Json id;
  std::optional<Json> result;
  std::optional<std::string> refused;
};

class ControlClient {
 public:
  // Throws ControlSocketError when nothing accepts at `path`.
  static ControlClient connect(const std::string& path);
  explicit ControlClient(UniqueFd socket) : socket_(std::move(socket)) {}

  // Replies not received within `timeout` fail the call; none by default.
  void setReplyTimeout(std::chrono::milliseconds timeout);

  bool configure(const std::string& mirnPrefix);
  PingReply ping();
  // The request's streams are sent and then closed here.
  CreateProcessReply createProcess(CreateProcessRequest request);
  ErrorReply startProcess(const std::string& processId);
  WaitProcessReply waitProcess(const std::string& processId);
  ErrorReply resizeProcess(const std::string& processId, std::uint16_t width, std::uint16_t height);
  ErrorReply killProcess(const std::string& processId, std::int32_t signal);

  // The raw message layer, for callers that send malformed or overlapping
  // requests. Throws ControlSocketError.
  void send(std::string_view data, std::span<const int> fds = {});
  // The next message; throws ControlSocketError when the engine closed the
  // connection, the timeout passed or the message is not a reply.
  ControlReply receive();

  int fd() const { return socket_.get(); }

 private:
  // Sends `body` under a new id and answers the result of its reply; a
  // refusal or a reply to another id throws ControlSocketError.
  Json call(const RequestBody& body);

  UniqueFd socket_;
  std::int64_t nextId_ = 1;
};

}  // namespace mirn::control
