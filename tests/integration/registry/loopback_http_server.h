// A small HTTP/1.1 server on a loopback address for tests: one request per
// connection, answered by a handler on the server's thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

namespace mirn::testing {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct HttpResponse {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Listens on `address` (127.0.0.1 or another loopback address) and a free port.
  LoopbackHttpServer(const std::string& address, Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://<address>:<port>".
  const std::string& base() const { return base_; }

 private:
  void serve();

  Handler handler_;
  UniqueFd listener_;
  std::string base_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The request line and headers of `head` (the text before the blank line).
HttpRequest parseHttpRequest(const std::string& head);
// The status line of an answer with `status`, its line end included.
std::string httpStatusLine(int status);

// The value of `key` in the query of `target`, percent-decoded.
std::string queryValue(const std::string& target, const std::string& key);

}  // namespace mirn::testing
