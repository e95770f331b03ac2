// Sending and receiving whole messages of the control socket: one sendmsg is
// one message, with the descriptors as one SCM_RIGHTS control message.
// Descriptors are received close-on-exec, so none leaks into a program the
// receiver starts.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "logic/control/control_protocol.h"
#include "platform/unique_fd.h"

namespace mirn::control {

class ControlSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // "<what>: <the system's text for errorNumber>"
  static ControlSocketError systemError(const std::string& what, int errorNumber);
};

// A sequenced-packet socket connected to `path`. Throws ControlSocketError
// with `errorNumber` the connect's error number (0 for other failures).
UniqueFd connectControlSocket(const std::string& path, int* errorNumber = nullptr);

// Sends one message; a peer that went away gives an error (EPIPE), never
// SIGPIPE. Waits while the socket's buffer is full. Throws ControlSocketError.
void sendMessage(int socket, std::string_view data, std::span<const int> fds);

// Sends one message without descriptors unless the socket's buffer is full
// (false: nothing was sent). Throws ControlSocketError as `sendMessage`.
bool trySendMessage(int socket, std::string_view data);

enum class ReceiveStatus { message, closed, wouldBlock };

struct Received {
  ReceiveStatus status = ReceiveStatus::closed;
  ReceivedMessage message;
};

// One message of at most kMaxMessageBytes and kMaxMessageDescriptors; with
// `dontWait`, answers wouldBlock instead of waiting. Throws ControlSocketError.
Received receiveMessage(int socket, bool dontWait);

}  // namespace mirn::control
