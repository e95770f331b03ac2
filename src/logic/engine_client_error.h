// The engine client's own failure: no engine socket where one was expected.
#pragma once

#include <stdexcept>
#include <string>

namespace mirn {

class EngineClientError : public std::runtime_error {
 public:
  // "Engine socket not available at <path>".
  static EngineClientError socketNotAvailable(const std::string& path);

  const std::string& path() const { return path_; }

 private:
  explicit EngineClientError(const std::string& path);

  std::string path_;
};

}  // namespace mirn
