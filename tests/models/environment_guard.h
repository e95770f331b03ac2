// Test helpers that change the process environment or current directory for
// one scope and put them back afterwards. Tests that use them are single-threaded.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace mirn::testing {

class ScopedEnvironmentVariable {
 public:
  // Sets the variable to `value`, or unsets it when `value` is absent.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    apply(value);
  }
  ~ScopedEnvironmentVariable() { apply(saved_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  void set(const std::optional<std::string>& value) { apply(value); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> saved_;
};

// A fresh directory that becomes the current directory for the scope.
class ScopedTemporaryCurrentDirectory {
 public:
  ScopedTemporaryCurrentDirectory() : saved_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirn-models-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::current_path(pattern);
    path_ = std::filesystem::current_path();
  }
  ~ScopedTemporaryCurrentDirectory() {
    std::filesystem::current_path(saved_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTemporaryCurrentDirectory(const ScopedTemporaryCurrentDirectory&) = delete;
  ScopedTemporaryCurrentDirectory& operator=(const ScopedTemporaryCurrentDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path saved_;
  std::filesystem::path path_;
};

}  // namespace mirn::testing
