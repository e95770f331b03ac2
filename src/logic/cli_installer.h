// The command-line tool's symbolic link on the user's command path. The link
// always points at the executable of the application that installed it.
// Tests pass an install path of their own; the messages name that path.
#pragma once

#include <stdexcept>
#include <string>

namespace mirn {

struct CLIInstallStatus {
  enum class Kind { installed, notInstalled, blockedByFile, installedStale };

  Kind kind;
  // The stored target of a link that points elsewhere (installedStale only).
  std::string currentTarget;

  static CLIInstallStatus installed() { return {Kind::installed, {}}; }
  static CLIInstallStatus notInstalled() { return {Kind::notInstalled, {}}; }
  static CLIInstallStatus blockedByFile() { return {Kind::blockedByFile, {}}; }
  static CLIInstallStatus installedStale(std::string currentTarget) {
    return {Kind::installedStale, std::move(currentTarget)};
  }

  friend bool operator==(const CLIInstallStatus&, const CLIInstallStatus&) = default;
};

class CLIInstallerError : public std::runtime_error {
 public:
  enum class Kind { blockedByFile, parentDirectoryMissing, alreadyInstalled, notInstalled, permissionDenied };

  static CLIInstallerError blockedByFile(const std::string& path);
  static CLIInstallerError parentDirectoryMissing(const std::string& path);
  static CLIInstallerError alreadyInstalled(const std::string& installPath);
  static CLIInstallerError notInstalled(const std::string& installPath);
  static CLIInstallerError permissionDenied();

  Kind kind() const { return kind_; }

 private:
  CLIInstallerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
};

class CLIInstaller {
 public:
  CLIInstaller() = delete;

  static constexpr const char* kInstallPath = "/usr/local/bin/mirn";

  // Never fails. A link whose target is gone reads as notInstalled.
  static CLIInstallStatus status(const std::string& appBinaryPath, const std::string& installPath = kInstallPath);
  // Links `installPath` to `appBinaryPath`, replacing a link that points
  // elsewhere or nowhere. Throws CLIInstallerError, or std::system_error for
  // other file-system failures.
  static void install(const std::string& appBinaryPath, const std::string& installPath = kInstallPath);
  // Removes the link at `installPath`, whatever it points at. Throws like install.
  static void uninstall(const std::string& installPath = kInstallPath);
};

}  // namespace mirn
