/*
 * Serves signed JWTs, or 401 answers, to a registry's clients over loopback HTTP. The constructor
 * has openssl make a key and certificate in a temporary folder, keeps the certificate's DER bytes
 * in memory and starts the server last; its handler goes through answer() to token(). The key file
 * is opened again for each token, so the folder has to outlive the server.
 */
#include "registry/token_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/json_coding.h"
#include "platform/uuid.h"
#include "registry/test_registry.h"

namespace mirn::testing {

namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL that
// the resize cuts off. Four bytes need a buffer of 4 * 2 + 1 = 9 and give 8 characters; the URL
// form then drops the two '=' and leaves 6.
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
    // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller has to free it
    // with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    certificateDer_.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
  }
  // The handler can be called as soon as the server exists, so the members it reads are set before
  // this.
  server_ = std::make_unique<LoopbackHttpServer>("127.0.0.1", [this](const HttpRequest& request) { return answer(request); });
}

TokenServer::~TokenServer() {
  // The server goes first, because a request still being answered may need the key file in the
  // folder.
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string TokenServer::realm() const { return server_->base() + "/token"; }

HttpResponse TokenServer::answer(const HttpRequest& request) {
  // Counted before the check, so refused requests are included in requests().
  ++requests_;
  if (refuse_ || queryValue(request.target, "service") != service_) {
    return HttpResponse{401, {{"Content-Type", "application/json"}},
                        R"({"errors":[{"code":"UNAUTHORIZED","message":"anonymous pulls refused"}]})"};
  }
  return HttpResponse{200, {{"Content-Type", "application/json"}},
                      writeJson(Json{{"token", token(queryValue(request.target, "scope"))}})};
}

// Splits at the first and last colon: "repository:team/app:pull" has them at 10 and 19, so the
// name is the 8 characters from 11, "team/app". A scope without two colons yields a token with an
// empty access list. The action granted is "pull", whatever the scope asked for.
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
  // x5c takes standard base64 with padding, unlike the three parts of the token, which use the URL
  // form.
  const Json header = {{"typ", "JWT"}, {"alg", "RS256"}, {"x5c", Json::array({base64(certificateDer_, false)})}};
  // Valid from a minute ago until ten minutes ahead, which tolerates a small difference between
  // clocks.
  const Json claims = {{"iss", issuer_}, {"sub", ""}, {"aud", service_}, {"exp", now + 600}, {"nbf", now - 60},
                       {"iat", now}, {"jti", Uuid::random().text()}, {"access", access}};
  const auto signingInput = base64(writeJson(header), true) + "." + base64(writeJson(claims), true);

  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(key_.c_str(), "r"), std::fclose);
  const std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t length = 0;
  EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
  // With a null buffer this only reports the largest signature size; the second call signs and
  // sets the real length.
  EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signingInput.data()),
                 signingInput.size());
  std::string signature(length, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size());
  signature.resize(length);
  return signingInput + "." + base64(signature, true);
}

}  // namespace mirn::testing
