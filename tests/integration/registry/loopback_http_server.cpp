/*
 * Serves one connection at a time on a single thread: it reads a request head, parses it, calls
 * the handler and sends the response back with its length. The constructor binds the socket and
 * starts the thread, and the destructor sets stopping_ and joins it. The parser and the status
 * line are free functions, so another server can share them, and queryValue helps a handler read
 * its target.
 */
#include "registry/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace mirn::testing {

namespace {

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return "Status";
  }
}

}  // namespace

std::string httpStatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
}

HttpRequest parseHttpRequest(const std::string& head) {
  HttpRequest request;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    // For a value of spaces alone the search gives npos, and the erase then clears it all.
    value.erase(0, value.find_first_not_of(' '));
    request.headers[name] = value;
  }
  return request;
}

LoopbackHttpServer::LoopbackHttpServer(const std::string& address, Handler handler) : handler_(std::move(handler)) {
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr);
  // Port zero asks the kernel for a free port, so base_ can only be built after getsockname.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("Cannot listen on " + address);
  }
  socklen_t length = sizeof socketAddress;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&socketAddress), &length);
  base_ = "http://" + address + ":" + std::to_string(ntohs(socketAddress.sin_port));
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The loop sees the flag between connections, so the join waits for a request in progress to be
  // answered.
  stopping_ = true;
  thread_.join();
}

void LoopbackHttpServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    // The 100 ms limit lets an idle server notice stopping_.
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    std::string head;
    char buffer[4096];
    // Reads as far as the blank line; a request body is not collected, so the handler gets the
    // method, target and headers only.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto count = ::read(connection.get(), buffer, sizeof buffer);
      if (count <= 0) break;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    // If the client closes early, find gives npos and the handler is called with whatever text
    // arrived.
    const auto response = handler_(parseHttpRequest(head.substr(0, head.find("\r\n\r\n"))));
    std::string reply = httpStatusLine(response.status);
    for (const auto& [name, value] : response.headers) reply += name + ": " + value + "\r\n";
    reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n" + response.body;
    ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::string queryValue(const std::string& target, const std::string& key) {
  const auto decoded = [](const std::string& text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Needs two characters after the percent sign: "%2F" becomes "/", while a "%" nearer the end
      // is kept as it is.
      if (text[i] == '%' && i + 2 < text.size()) {
        result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        result += text[i] == '+' ? ' ' : text[i];
      }
    }
    return result;
  };
  const auto query = target.find('?');
  if (query == std::string::npos) return "";
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = target.find('&', at);
    const auto pair = target.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // For the key "scope", "/token?service=a&scope=b%3Ac" passes over "service=a" and returns
    // "b:c". The first match wins, and a missing key gives an empty string.
    if (pair.rfind(key + "=", 0) == 0) return decoded(pair.substr(key.size() + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace mirn::testing
