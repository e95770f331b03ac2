// The command-line tool's own failures and the two ways a command ends the
// process other than by returning.
#pragma once

#include <stdexcept>
#include <string>

namespace mirn::cli {

// A failure the tool reports as "Error: " and its message, status 1.
class CLIError : public std::runtime_error {
 public:
  enum class Kind {
    instanceNotFound,
    ambiguousInstance,
    instanceAlreadyRunning,
    instanceAlreadyStopped,
    engineNotRunning,
    connectionLost
  };

  static CLIError instanceNotFound(const std::string& identifier);
  static CLIError ambiguousInstance(const std::string& identifier);
  static CLIError instanceAlreadyRunning(const std::string& name);
  static CLIError instanceAlreadyStopped(const std::string& name);
  static CLIError engineNotRunning();
  // The connection broke under a stream the command was following.
  static CLIError connectionLost();

  Kind kind() const { return kind_; }

 private:
  CLIError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

// Why `app exec` and `app shell` cannot run in an instance.
class ExecError : public std::runtime_error {
 public:
  static ExecError instanceNotRunning(const std::string& name) {
    return ExecError("Instance '" + name + "' is not running.");
  }
  static ExecError noContainers(const std::string& name) {
    return ExecError("Instance '" + name + "' has no containers.");
  }

 private:
  explicit ExecError(const std::string& message) : std::runtime_error(message) {}
};

// Why `app shell` found nothing to open.
class ShellError : public std::runtime_error {
 public:
  static ShellError noShellAvailable(const std::string& container, const std::string& instance) {
    return ShellError("No shell found in container '" + container + "' of instance '" + instance +
                      "'. Use 'mirn app exec' to run commands directly.");
  }

 private:
  explicit ShellError(const std::string& message) : std::runtime_error(message) {}
};

// Input the user can fix: reported like a parse error, with the command's
// usage on stderr, status 64.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// Ends the process with `code` after flushing, printing nothing more.
struct ExitRequest {
  int code;
  // A process session's own failure, reached before any of its output was
  // lost: it stands whatever became of the tool's output, a reader that went
  // included.
  bool ownFailure = false;
};

}  // namespace mirn::cli
