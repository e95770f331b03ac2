/*
 * Manages one symbolic link by first looking at what stands at the install path and then acting on
 * it. status() sorts the path into a CLIInstallStatus with stat, lstat and readlink; install()
 * switches on that result, clears a link that is in the way and makes the new one, while
 * uninstall() does its own checks before it unlinks. No state is kept between calls, so each call
 * reads the file system afresh. Refusals leave as CLIInstallerError, other failed system calls as
 * std::system_error carrying the errno value.
 */
#include "logic/cli_installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

namespace mirn {

CLIInstallerError CLIInstallerError::blockedByFile(const std::string& path) {
  return {Kind::blockedByFile, path + " already exists and is not a symlink. Remove it manually before installing."};
}

CLIInstallerError CLIInstallerError::parentDirectoryMissing(const std::string& path) {
  return {Kind::parentDirectoryMissing, path + " does not exist. Create it first:\n  sudo mkdir -p " + path};
}

CLIInstallerError CLIInstallerError::alreadyInstalled(const std::string& installPath) {
  return {Kind::alreadyInstalled, "mirn is already installed at " + installPath};
}

CLIInstallerError CLIInstallerError::notInstalled(const std::string& installPath) {
  return {Kind::notInstalled, "No file found at " + installPath + ". Nothing to uninstall."};
}

CLIInstallerError CLIInstallerError::permissionDenied() { return {Kind::permissionDenied, "Permission denied."}; }

namespace {

// Whether something exists at `path`, following a final link to its target.
bool existsFollowingLinks(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// lstat does not follow the final link, so a link counts even when its target is gone; a missing
// path gives false.
bool isSymbolicLink(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isPermissionError(int error) { return error == EACCES || error == EPERM || error == EROFS; }

[[noreturn]] void throwFileError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A link that points nowhere is in the way of a new one and cannot be
// seen by status(): install and uninstall remove it.
bool isDanglingLink(const std::string& path) { return !existsFollowingLinks(path) && isSymbolicLink(path); }

void removeLink(const std::string& path, bool mapPermissionErrors) {
  if (::unlink(path.c_str()) == 0) return;
  // errno is saved before any string is built, since later library calls may change it. With
  // mapPermissionErrors false, as install passes it, a refused removal surfaces as
  // std::system_error instead of permissionDenied.
  const int error = errno;
  if (mapPermissionErrors && isPermissionError(error)) throw CLIInstallerError::permissionDenied();
  throwFileError(error, "Cannot remove " + path);
}

}  // namespace

CLIInstallStatus CLIInstaller::status(const std::string& appBinaryPath, const std::string& installPath) {
  if (!existsFollowingLinks(installPath)) return CLIInstallStatus::notInstalled();
  if (!isSymbolicLink(installPath)) return CLIInstallStatus::blockedByFile();
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t length = ::readlink(installPath.c_str(), target.data(), target.size());
  // readlink cuts a long target silently and adds no terminating NUL, so a result that fills the
  // buffer may be incomplete and is not compared.
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return CLIInstallStatus::blockedByFile();
  const std::string currentTarget(target.data(), static_cast<std::size_t>(length));
  // The stored text is compared, not the file it leads to: a relative link to the same executable
  // counts as stale.
  if (currentTarget == appBinaryPath) return CLIInstallStatus::installed();
  return CLIInstallStatus::installedStale(currentTarget);
}

void CLIInstaller::install(const std::string& appBinaryPath, const std::string& installPath) {
  const CLIInstallStatus current = status(appBinaryPath, installPath);
  switch (current.kind) {
    case CLIInstallStatus::Kind::installed: throw CLIInstallerError::alreadyInstalled(installPath);
    case CLIInstallStatus::Kind::blockedByFile: throw CLIInstallerError::blockedByFile(installPath);
    case CLIInstallStatus::Kind::installedStale: removeLink(installPath, false); break;
    case CLIInstallStatus::Kind::notInstalled:
      // status() reports a dangling link as notInstalled, yet symlink() would fail with EEXIST
      // while it is there.
      if (isDanglingLink(installPath)) removeLink(installPath, false);
      break;
  }
  const std::string folder = std::filesystem::path(installPath).parent_path().string();
  if (!existsFollowingLinks(folder)) throw CLIInstallerError::parentDirectoryMissing(folder);
  if (::symlink(appBinaryPath.c_str(), installPath.c_str()) == 0) return;
  const int error = errno;
  if (isPermissionError(error)) throw CLIInstallerError::permissionDenied();
  throwFileError(error, "Cannot create the link " + installPath);
}

void CLIInstaller::uninstall(const std::string& installPath) {
  // Both tests are needed: a dangling link fails the first but can still be removed.
  if (!existsFollowingLinks(installPath) && !isSymbolicLink(installPath)) {
    throw CLIInstallerError::notInstalled(installPath);
  }
  if (!isSymbolicLink(installPath)) throw CLIInstallerError::blockedByFile(installPath);
  removeLink(installPath, true);
}

}  // namespace mirn
