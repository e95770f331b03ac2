// The errors of the data migrations and of the gate that holds calls until
// the engine's start-up has finished.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace mirn {

class MigrationError : public std::runtime_error {
 public:
  enum class Kind { stateFileCorrupted, migrationFailed, startEnded };

  // The state file could not be read or decoded; `underlying` is why.
  static MigrationError stateFileCorrupted(const std::filesystem::path& stateFile, const std::string& underlying);
  // The engine's start-up failed; calls are turned away with this.
  static MigrationError migrationFailed(const std::string& text);
  // A Shutdown came while the start ran: the engine ends as it stands.
  static MigrationError startEnded();

  Kind kind() const { return kind_; }

 private:
  MigrationError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

}  // namespace mirn
