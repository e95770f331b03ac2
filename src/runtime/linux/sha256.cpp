/*
 * Feeds bytes to an OpenSSL digest and gives the result as prefixed hex text; the constructor
 * starts the digest and digest() finishes it, so every update comes before that.
 */
#include "runtime/linux/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace mirn::runtime {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A throw here leaks nothing: state_ is already built, so its destructor frees the context, and
  // freeing a null one does nothing.
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("Cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

std::string Sha256::digest() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, value, &length);
  static constexpr char hexDigits[] = "0123456789abcdef";
  std::string result = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3a gives "3", then "a".
    result += hexDigits[value[i] >> 4];
    result += hexDigits[value[i] & 0xf];
  }
  return result;
}

std::string Sha256::of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.digest();
}

}  // namespace mirn::runtime
