/*
 * Runs typed calls over one blocking socket, one request and one reply at a time. A typed method
 * builds a request body, call() numbers, encodes and sends it and takes the next message as its
 * answer, and readResult() turns the result into the typed reply. The socket and the id counter
 * carry over between calls, so two calls must not overlap: either could read the other's reply.
 */
#include "logic/control/control_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <stdexcept>

#include "logic/control/control_socket.h"

namespace mirn::control {

ControlClient ControlClient::connect(const std::string& path) { return ControlClient(connectControlSocket(path)); }

void ControlClient::setReplyTimeout(std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 second and 500000 microseconds. A timeout of zero makes receives wait
  // without limit, as the socket option defines it.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) {
    throw ControlSocketError::systemError("Could not set the control socket's timeout", errno);
  }
}

void ControlClient::send(std::string_view data, std::span<const int> fds) { sendMessage(socket_.get(), data, fds); }

ControlReply ControlClient::receive() {
  Received received = receiveMessage(socket_.get(), false);
  if (received.status == ReceiveStatus::wouldBlock) throw ControlSocketError("No reply from the engine in time");
  if (received.status == ReceiveStatus::closed) throw ControlSocketError("The engine closed the control connection");
  // With exceptions turned off, bad JSON gives a discarded value, so it is refused together with
  // messages of the wrong shape.
  const Json message = Json::parse(received.message.data, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !message.contains("id")) {
    throw ControlSocketError("The engine sent a malformed control message");
  }
  ControlReply reply{message["id"], std::nullopt, std::nullopt};
  // A result wins when a refusal is there too. One of the two fields is filled on return, which
  // call() relies on when it takes the result.
  if (const auto result = message.find("result"); result != message.end()) {
    reply.result = *result;
  } else if (const auto refused = message.find("refused"); refused != message.end() && refused->is_string()) {
    reply.refused = refused->get<std::string>();
  } else {
    throw ControlSocketError("The engine sent a malformed control message");
  }
  return reply;
}

Json ControlClient::call(const RequestBody& body) {
  const Json id = nextId_++;
  const EncodedRequest request = encodeRequest(id, body);
  send(request.data, request.fds);
  ControlReply reply = receive();
  // No reply is skipped: a late answer to id 1, read while waiting for id 2, fails this call
  // instead of passing as its result.
  if (reply.id != id) throw ControlSocketError("The engine answered another request");
  if (reply.refused) throw ControlSocketError("The engine refused the request: " + *reply.refused);
  return std::move(*reply.result);
}

namespace {

// Results of another shape are the engine's fault, told as a socket error.
template <class Read>
auto readResult(Read read, const Json& result) {
  try {
    // The result was fetched before this function was entered, so errors of call() itself do not
    // pass through this handler.
    return read(result);
  } catch (const std::runtime_error& error) {
    throw ControlSocketError(error.what());
  }
}

}  // namespace

bool ControlClient::configure(const std::string& mirnPrefix) {
  return readResult(configureResult, call(ConfigureRequest{mirnPrefix}));
}

PingReply ControlClient::ping() { return readResult(pingResult, call(PingRequest{})); }

CreateProcessReply ControlClient::createProcess(CreateProcessRequest request) {
  // The temporary body owns the streams until the whole expression ends, so their descriptors are
  // still open while call() sends them.
  return readResult(createProcessResult, call(RequestBody(std::move(request))));
}

ErrorReply ControlClient::startProcess(const std::string& processId) {
  return readResult(errorResult, call(StartProcessRequest{processId}));
}

WaitProcessReply ControlClient::waitProcess(const std::string& processId) {
  return readResult(waitProcessResult, call(WaitProcessRequest{processId}));
}

ErrorReply ControlClient::resizeProcess(const std::string& processId, std::uint16_t width, std::uint16_t height) {
  return readResult(errorResult, call(ResizeProcessRequest{processId, width, height}));
}

ErrorReply ControlClient::killProcess(const std::string& processId, std::int32_t signal) {
  return readResult(errorResult, call(KillProcessRequest{processId, signal}));
}

}  // namespace mirn::control
