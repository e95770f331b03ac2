#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/cli_error.h"
#include "cli/command_tree.h"
#include "cli/commands/commands.h"
#include "cli/output.h"
#include "logic/cli_installer.h"

namespace mirn::cli {

namespace {

namespace fs = std::filesystem;

// The executable the link points at: this program's own file. There are no
// application bundles to look for here, so it is installable when it is a
// regular executable file that does not sit in the link's own folder (a copy
// run from there would link to itself).
std::string installSourcePath() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  const fs::path linkFolder = fs::weakly_canonical(fs::path(CLIInstaller::kInstallPath).parent_path(), error);
  struct stat status {};
  const bool installable = !executable.empty() && ::stat(executable.c_str(), &status) == 0 &&
                           S_ISREG(status.st_mode) && ::access(executable.c_str(), X_OK) == 0 &&
                           executable.parent_path() != linkFolder;
  if (!installable) {
    throw UsageError("mirn does not appear to be running from an executable file outside /usr/local/bin. Cannot determine "
        "install source.");
  }
  return executable.string();
}

void install() {
  const std::string source = installSourcePath();
  try {
    CLIInstaller::install(source);
    printLine(std::string("Installed: ") + CLIInstaller::kInstallPath + " \u2192 " + source);
  } catch (const CLIInstallerError& error) {
    switch (error.kind()) {
      case CLIInstallerError::Kind::alreadyInstalled:
        printLine(error.what());
        return;
      case CLIInstallerError::Kind::permissionDenied:
        throw UsageError("Permission denied. Try:\n  sudo mirn system cli install");
      default:
        throw UsageError(error.what());
    }
  }
}

// Straight to the installer: it removes a link whose target is gone, which a
// status check first would read as nothing installed.
void uninstall() {
  try {
    CLIInstaller::uninstall();
    printLine(std::string("Removed ") + CLIInstaller::kInstallPath);
  } catch (const CLIInstallerError& error) {
    if (error.kind() == CLIInstallerError::Kind::permissionDenied) {
      throw UsageError("Permission denied. Try:\n  sudo mirn system cli uninstall");
    }
    throw UsageError(error.what());
  }
}

asio::awaitable<void> runInstall() {
  install();
  co_return;
}

asio::awaitable<void> runUninstall() {
  uninstall();
  co_return;
}

}  // namespace

void addCliCommands(CommandTree& tree, CLI::App& system) {
  auto& cli = tree.addGroup(system, "cli", "Manage the mirn CLI installation.");
  tree.addCommand(cli, "install", "Create a symlink to mirn in /usr/local/bin.", runInstall);
  tree.addCommand(cli, "uninstall", "Remove the mirn symlink from /usr/local/bin.", runUninstall);
}

}  // namespace mirn::cli
