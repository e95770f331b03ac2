// SHA-256 over bytes that arrive in pieces.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace mirn::runtime {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // "sha256:<hex>" of everything given so far.
  std::string digest();

  static std::string of(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mirn::runtime
