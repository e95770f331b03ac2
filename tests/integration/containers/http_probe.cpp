#include "containers/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "platform/unique_fd.h"

namespace mirn::testing {

using namespace std::chrono_literals;

int httpStatus(const std::string& address, int port, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const timeval wait{2, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
      const std::string request = "GET / HTTP/1.0\r\nHost: " + address + "\r\n\r\n";
      if (::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[64] = {};
        const ssize_t count = ::recv(socket.get(), buffer, sizeof buffer - 1, 0);
        const std::string reply(buffer, count > 0 ? static_cast<std::size_t>(count) : 0);
        if (reply.starts_with("HTTP/1.") && reply.size() >= 12) return std::stoi(reply.substr(9, 3));
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace mirn::testing
