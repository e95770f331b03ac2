/*
 * Makes one round trip over a fresh connection: connect, send the JSON request with the
 * descriptors attached, read one reply. The connection is handed to the caller with the process
 * id.
 */
#include "logic/fd_socket_client.h"

#include <vector>

#include "logic/fd_passing_socket.h"
#include "platform/json_coding.h"

namespace mirn {

FDSocketClient::CreatedProcess FDSocketClient::createProcess(const std::string& socketPath,
                                                             const CreateProcessFDRequest& config, int stdinFD,
                                                             int stdoutFD, std::optional<int> stderrFD) {
  UniqueFd connection = FDPassingSocket::connect(socketPath);
  const std::string request = encodeJson(config, DateStrategy::secondsSince1970);
  std::vector<int> fds{stdinFD, stdoutFD};
  // The descriptors carry no labels, so position tells them apart: error output may only come
  // third.
  if (stderrFD) fds.push_back(*stderrFD);
  FDPassingSocket::send(connection.get(), fds, request);

  const FDMessage reply = FDPassingSocket::receive(connection.get(), 0, kMaxReplyBytes);
  const auto response = decodeJson<CreateProcessFDResponse>(reply.data, DateStrategy::secondsSince1970);
  // An error text wins even if a process id came with it.
  if (response.error || !response.processId) throw FDSocketError::invalidResponse();
  return {*response.processId, std::move(connection)};
}

}  // namespace mirn
