// The seven operations of the engine's control socket, as the socket server
// hands them on. Each is called on the server's executor, in the order the
// connection sent them, and must return promptly: `configure`, and `ping` up
// to its first test, do their work before returning, so that the
// connection's next message sees it; everything else may go on elsewhere.
// Every operation calls its reply exactly once, from any thread; a reply to
// a connection that has closed is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "logic/control/control_protocol.h"

namespace mirn {

class ControlDelegate {
 public:
  template <class Reply>
  using ReplyTo = std::function<void(Reply)>;

  virtual ~ControlDelegate() = default;

  virtual void configure(std::string mirnPrefix, ReplyTo<bool> reply) = 0;
  virtual void ping(ReplyTo<control::PingReply> reply) = 0;
  // The request's streams belong to the delegate.
  virtual void createProcess(control::CreateProcessRequest request, ReplyTo<control::CreateProcessReply> reply) = 0;
  virtual void startProcess(std::string processId, ReplyTo<control::ErrorReply> reply) = 0;
  virtual void waitProcess(std::string processId, ReplyTo<control::WaitProcessReply> reply) = 0;
  virtual void resizeProcess(std::string processId, std::uint16_t width, std::uint16_t height,
                             ReplyTo<control::ErrorReply> reply) = 0;
  virtual void killProcess(std::string processId, std::int32_t signal, ReplyTo<control::ErrorReply> reply) = 0;
  // The connection that created the process closed before asking to start
  // it: the process is released unless something started it meanwhile.
  // Called from any thread; returns promptly.
  virtual void withdrawProcess(std::string processId) = 0;
};

}  // namespace mirn
