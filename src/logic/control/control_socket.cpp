/*
 * Moves whole control messages over a Unix sequenced-packet socket, together with the descriptors
 * that travel beside the bytes. A caller connects first, then passes the raw descriptor to the
 * send and receive functions, which keep no state between calls. Interrupted calls are retried
 * throughout. A full or empty buffer is waited out or reported, depending on the function, and
 * other system errors become ControlSocketError, except that a reset while receiving counts as a
 * closed connection.
 */
#include "logic/control/control_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "logic/cmsg.h"

namespace mirn::control {

ControlSocketError ControlSocketError::systemError(const std::string& what, int errorNumber) {
  return ControlSocketError(what + ": " + std::strerror(errorNumber));
}

UniqueFd connectControlSocket(const std::string& path, int* errorNumber) {
  if (errorNumber) *errorNumber = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating NUL: with Linux's 108-byte sun_path, 107 bytes is the
  // longest accepted. An embedded NUL would cut the address short and reach a different socket.
  if (path.empty() || path.size() >= sizeof(address.sun_path) || path.find('\0') != std::string::npos) {
    throw ControlSocketError("Control socket path is not usable: " + path);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!socket) throw ControlSocketError::systemError("Could not create a control socket", errno);
  while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EINTR) continue;
    if (errorNumber) *errorNumber = errno;
    throw ControlSocketError::systemError("Could not connect to " + path, errno);
  }
  return socket;
}

void sendMessage(int socket, std::string_view data, std::span<const int> fds) {
  const std::size_t fdBytes = fds.size() * sizeof(int);
  // The payload is the descriptor numbers themselves, so three of them take 12 bytes with a 4-byte
  // int, plus header and alignment. Without descriptors no control message is attached at all.
  std::vector<unsigned char> control(fds.empty() ? 0 : mirn_cmsg_space(fdBytes), 0);
  iovec buffer{const_cast<char*>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  if (!fds.empty()) {
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = mirn_cmsg_firsthdr(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = mirn_cmsg_len(fdBytes);
    std::memcpy(mirn_cmsg_data(header), fds.data(), fdBytes);
  }
  // A packet is queued whole or not at all, so sending again after a failure cannot duplicate part
  // of it.
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The socket was made non-blocking by whoever waits for its input.
      pollfd writable{socket, POLLOUT, 0};
      ::poll(&writable, 1, -1);
      continue;
    }
    throw ControlSocketError::systemError("Could not send on the control socket", errno);
  }
}

// MSG_DONTWAIT affects this call alone and leaves the socket's own blocking mode unchanged.
bool trySendMessage(int socket, std::string_view data) {
  while (::send(socket, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    throw ControlSocketError::systemError("Could not send on the control socket", errno);
  }
  return true;
}

namespace {

// The zero timeout makes this a pure check. POLLHUP is reported without being requested, while
// POLLRDHUP has to be asked for.
bool peerHungUp(int socket) {
  pollfd state{socket, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

Received receiveMessage(int socket, bool dontWait) {
  Received result;
  std::string data(kMaxMessageBytes, '\0');
  std::vector<unsigned char> control(mirn_cmsg_space(kMaxMessageDescriptors * sizeof(int)), 0);
  iovec buffer{data.data(), data.size()};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();

  ssize_t received = 0;
  // Close-on-exec is set as the descriptors arrive, leaving no gap in which another thread's fork
  // and exec could inherit them.
  const int flags = MSG_CMSG_CLOEXEC | (dontWait ? MSG_DONTWAIT : 0);
  while ((received = ::recvmsg(socket, &message, flags)) < 0) {
    if (errno == EINTR) continue;
    // A socket that is already non-blocking ends up here even when dontWait is false.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      result.status = ReceiveStatus::wouldBlock;
      return result;
    }
    // The status still has its initial value, closed, so a reset looks like an ordinary hang-up to
    // the caller.
    if (errno == ECONNRESET) return result;
    throw ControlSocketError::systemError("Could not receive on the control socket", errno);
  }

  // Descriptors are taken into ownership first, so that every way out closes them.
  bool first = true;
  for (cmsghdr* header = message.msg_controllen > 0 ? mirn_cmsg_firsthdr(&message) : nullptr; header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
      result.message.descriptorsTruncated = true;
      continue;
    }
    // Descriptors of a second SCM_RIGHTS message are still collected below, so they have an owner
    // even though the message is flagged.
    if (!first) result.message.descriptorsTruncated = true;
    first = false;
    for (UniqueFd& fd : mirn_cmsg_take_descriptors(header)) result.message.fds.push_back(std::move(fd));
  }
  // A sequenced-packet socket reads 0 bytes without descriptors both for an
  // empty message and when the peer has closed it; only the second hangs up.
  if (received == 0 && result.message.fds.empty() && (message.msg_flags & MSG_CTRUNC) == 0 && peerHungUp(socket)) {
    return result;
  }

  // The count never exceeds the buffer, so this only shrinks it. A 70,000-byte packet yields the
  // first 65,536 bytes with MSG_TRUNC set, and the rest is discarded.
  data.resize(static_cast<std::size_t>(received));
  result.status = ReceiveStatus::message;
  result.message.data = std::move(data);
  result.message.dataTruncated = (message.msg_flags & MSG_TRUNC) != 0;
  if ((message.msg_flags & MSG_CTRUNC) != 0) result.message.descriptorsTruncated = true;
  return result;
}

}  // namespace mirn::control
