// A token endpoint on 127.0.0.1 for a registry with token authentication: it
// hands out RS256 JWTs signed with a key that openssl makes for the test, the
// certificate in the header's x5c, granting pull on the requested scope; or
// it refuses every request with 401.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "registry/loopback_http_server.h"

namespace mirn::testing {

class TokenServer {
 public:
  TokenServer(std::string service, std::string issuer, bool refuse);
  ~TokenServer();
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;

  std::string realm() const;
  const std::filesystem::path& certificate() const { return certificate_; }
  int requests() const { return requests_.load(); }

 private:
  HttpResponse answer(const HttpRequest& request);
  std::string token(const std::string& scope) const;

  std::string service_;
  std::string issuer_;
  bool refuse_;
  std::filesystem::path folder_;
  std::filesystem::path key_;
  std::filesystem::path certificate_;
  std::string certificateDer_;
  std::atomic<int> requests_{0};
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace mirn::testing
