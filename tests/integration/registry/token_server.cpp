#include "registry/token_server.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/json_coding.h"
#include "platform/uuid.h"
#include "registry/test_registry.h"

namespace mirn::testing {

namespace {

std::string base64(const std::string& bytes, bool url) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  encoded.resize(static_cast<std::size_t>(length));
  if (url) {
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    for (auto& c : encoded) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return encoded;
}

std::string percentDecoded(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      result += text[i] == '+' ? ' ' : text[i];
    }
  }
  return result;
}

std::string queryValue(const std::string& target, const std::string& key) {
  const auto query = target.find('?');
  if (query == std::string::npos) return "";
  std::size_t at = query + 1;
  while (at < target.size()) {
    const auto end = target.find('&', at);
    const auto pair = target.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (pair.rfind(key + "=", 0) == 0) return percentDecoded(pair.substr(key.size() + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

}  // namespace

TokenServer::TokenServer(std::string service, std::string issuer, bool refuse)
    : service_(std::move(service)), issuer_(std::move(issuer)), refuse_(refuse) {
  folder_ = makeTemporaryFolder("mirn-token");
  key_ = folder_ / "key.pem";
  certificate_ = folder_ / "cert.pem";
  runChecked({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_.string(), "-out",
              certificate_.string(), "-days", "2", "-subj", "/CN=mirn-test-token"});
  {
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate_.c_str(), "r"), std::fclose);
    const std::unique_ptr<X509, void (*)(X509*)> certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    certificateDer_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("Cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TokenServer::~TokenServer() {
  stopping_ = true;
  thread_.join();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string TokenServer::realm() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }

void TokenServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto count = ::read(connection.get(), buffer, sizeof buffer);
      if (count <= 0) break;
      request.append(buffer, static_cast<std::size_t>(count));
    }
    ++requests_;
    const auto reply = answer(request.substr(0, request.find("\r\n")));
    ::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

std::string TokenServer::answer(const std::string& requestLine) {
  const auto firstSpace = requestLine.find(' ');
  const auto target = requestLine.substr(firstSpace + 1, requestLine.rfind(' ') - firstSpace - 1);
  std::string status = "401 Unauthorized";
  std::string body = R"({"errors":[{"code":"UNAUTHORIZED","message":"anonymous pulls refused"}]})";
  if (!refuse_ && queryValue(target, "service") == service_) {
    status = "200 OK";
    body = writeJson(Json{{"token", token(queryValue(target, "scope"))}});
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string TokenServer::token(const std::string& scope) const {
  // scope: repository:<name>:pull
  const auto first = scope.find(':');
  const auto last = scope.rfind(':');
  Json access = Json::array();
  if (first != std::string::npos && last > first) {
    access.push_back(Json{{"type", scope.substr(0, first)},
                          {"name", scope.substr(first + 1, last - first - 1)},
                          {"actions", Json::array({"pull"})}});
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", Json::array({base64(certificateDer_, false)})}};
  const Json claims = {{"iss", issuer_}, {"sub", ""}, {"aud", service_}, {"exp", now + 600}, {"nbf", now - 60},
                       {"iat", now}, {"jti", Uuid::random().text()}, {"access", access}};
  const auto signingInput = base64(writeJson(header), true) + "." + base64(writeJson(claims), true);

  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_.c_str(), "r"), std::fclose);
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                 signingInput.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  signature.resize(length);
  return signingInput + "." + base64(signature, true);
}

}  // namespace mirn::testing
