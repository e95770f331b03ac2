/*
 * Opens Unix stream sockets and passes open file descriptors over them together with ordinary
 * bytes. Connecting and listening share their steps: create the socket, check the path, build the
 * address, then make the system call. Sending and receiving work on a socket the caller already
 * holds and carry the descriptors in SCM_RIGHTS control messages. A failed socket call surfaces as
 * an FDSocketError made from its errno.
 */
#include "logic/fd_passing_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "logic/cmsg.h"

namespace mirn {

namespace {

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// Counts the terminating NUL, because unixAddress() copies it too and relies on this check having
// passed.
bool fitsAddress(const std::string& path) { return path.size() + 1 <= FDPassingSocket::kMaxPathBytesWithNul; }

// An empty path would bind an abstract socket on Linux, and a NUL inside a
// path would name another file than the caller meant: both are refused as an
// invalid argument of the call that would use them.
bool isUsablePath(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

UnixAddress unixAddress(const std::string& path) {
  UnixAddress result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
  // The length leaves out the NUL: "/run/a.sock" copies 12 bytes but counts 11 on top of the
  // offset of sun_path.
  result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return result;
}

UniqueFd unixStreamSocket() {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw FDSocketError::socketCreationFailed(errno);
  return socket;
}

}  // namespace

UniqueFd FDPassingSocket::connect(const std::string& path) {
  UniqueFd socket = unixStreamSocket();
  if (!fitsAddress(path)) throw FDSocketError::pathTooLong();
  // Comes after the length check, so a path that is both too long and holds a NUL is reported as
  // too long.
  if (!isUsablePath(path)) throw FDSocketError::connectFailed(EINVAL);
  const UnixAddress address = unixAddress(path);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    throw FDSocketError::connectFailed(errno);
  }
  return socket;
}

UniqueFd FDPassingSocket::listen(const std::string& path) {
  ::unlink(path.c_str());
  UniqueFd socket = unixStreamSocket();
  if (!fitsAddress(path)) throw FDSocketError::pathTooLong();
  if (!isUsablePath(path)) throw FDSocketError::bindFailed(EINVAL);
  const UnixAddress address = unixAddress(path);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0) {
    throw FDSocketError::bindFailed(errno);
  }
  if (::listen(socket.get(), 5) != 0) throw FDSocketError::listenFailed(errno);
  return socket;
}

void FDPassingSocket::send(int socket, std::span<const int> fds, std::string_view data) {
  const std::size_t fdBytes = fds.size() * sizeof(int);
  std::vector<unsigned char> control(mirn_cmsg_space(fdBytes), 0);

  // iovec has no const form; sendmsg only reads from the buffer.
  iovec buffer{const_cast<char*>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();

  cmsghdr* header = mirn_cmsg_firsthdr(&message);
  if (!header) throw FDSocketError::sendFailed(EINVAL);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = mirn_cmsg_len(fdBytes);
  unsigned char* payload = mirn_cmsg_data(header);
  if (!payload) throw FDSocketError::sendFailed(EINVAL);
  // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
  if (fdBytes > 0) std::memcpy(payload, fds.data(), fdBytes);

  // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
  // process. An interrupted call is simply repeated.
  while (::sendmsg(socket, &message, MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) throw FDSocketError::sendFailed(errno);
  }
}

FDMessage FDPassingSocket::receive(int socket, std::size_t maxFDs, std::size_t maxDataSize) {
  std::string data(maxDataSize, '\0');
  // With `maxFDs` at 0 there is no control buffer, and the call takes bytes only.
  std::vector<unsigned char> control(maxFDs >= 1 ? mirn_cmsg_space(maxFDs * sizeof(int)) : 0, 0);

  iovec buffer{data.data(), data.size()};
  msghdr message{};
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control.empty() ? nullptr : control.data();
  message.msg_controllen = control.size();

  ssize_t received = 0;
  while ((received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) throw FDSocketError::receiveFailed(errno);
  }
  // When the peer has closed the connection, 0 bytes arrive and the caller gets empty data, not an
  // exception.
  data.resize(static_cast<std::size_t>(received));

  FDMessage result{std::move(data), {}};
  if (control.empty() || message.msg_controllen == 0) return result;
  // Only the first control message counts; descriptors in any later one are
  // closed so that they do not leak.
  bool first = true;
  // `first` turns false after the first header of whatever kind, even one skipped by the continue.
  for (cmsghdr* header = mirn_cmsg_firsthdr(&message); header; header = CMSG_NXTHDR(&message, header), first = false) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::vector<UniqueFd> fds = mirn_cmsg_take_descriptors(header);
    if (first) result.fds = std::move(fds);
  }
  return result;
}

}  // namespace mirn
