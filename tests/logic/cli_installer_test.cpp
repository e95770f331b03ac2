/*
 * Checks the installer that keeps a symlink to the app at an install path: what it reads there,
 * when it creates, replaces or removes the link, and the wording of its refusals. The fixture
 * gives a test a temporary folder whose bin subfolder plays the part of the system's folder, so
 * the standard path appears merely as text in messages. The permission test makes its attempts in
 * a forked child without root rights and brings the verdict back as an exit status.
 */
#include "logic/cli_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using testing::TestFolder;

class CLIInstallerTest : public ::testing::Test {
 protected:
  // Installing refuses when the link's parent folder is missing, so bin_ has to exist before a
  // test body runs.
  void SetUp() override { fs::create_directory(bin_); }

  // Returns the text stored in the link without resolving it. It throws when the path holds no
  // symlink, which also fails a test that finds a plain file there.
  std::string linkTarget() const { return fs::read_symlink(installPath_).string(); }

  TestFolder folder_;
  // Members are initialized in order of declaration: bin_ is built from folder_ and installPath_
  // from bin_, so these lines can't be reordered.
  const fs::path bin_ = folder_ / "bin";
  const std::string installPath_ = (bin_ / "mirn").string();
  const std::string app_ = (folder_ / "Mirn.app-mirn").string();
};

TEST_F(CLIInstallerTest, StatusReadsWhatIsAtTheInstallPath) {
  std::ofstream(app_) << "binary";
  const std::string other = (folder_ / "other-mirn").string();
  std::ofstream(other) << "binary";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    CLIInstallStatus expected;
  };
  // A link counts as installed only when its text equals app_. The doubled slash leads to the same
  // file, yet the status is stale and carries the link's own text. A link whose target is gone
  // reads as not installed, which is why app_ and other-mirn are created above.
  const Case cases[] = {
      {"nothing", [] {}, CLIInstallStatus::notInstalled()},
      {"regular file", [&] { std::ofstream(installPath_) << "x"; }, CLIInstallStatus::blockedByFile()},
      {"folder", [&] { fs::create_directory(installPath_); }, CLIInstallStatus::blockedByFile()},
      {"own link", [&] { fs::create_symlink(app_, installPath_); }, CLIInstallStatus::installed()},
      {"stale link", [&] { fs::create_symlink(other, installPath_); }, CLIInstallStatus::installedStale(other)},
      {"same file, other spelling", [&] { fs::create_symlink(folder_.path().string() + "//Mirn.app-mirn", installPath_); },
       CLIInstallStatus::installedStale(folder_.path().string() + "//Mirn.app-mirn")},
      {"dangling link", [&] { fs::create_symlink(folder_ / "gone", installPath_); }, CLIInstallStatus::notInstalled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not its target, and accepts an empty path, so a case never sees
    // what the one before it arranged.
    fs::remove_all(installPath_);
    c.arrange();
    EXPECT_EQ(CLIInstaller::status(app_, installPath_), c.expected);
  }
}

TEST_F(CLIInstallerTest, InstallCreatesOrReplacesTheLink) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"stale link", [&] { fs::create_symlink(folder_ / "other-mirn", installPath_); }},
      {"dangling link", [&] { fs::create_symlink(folder_ / "gone", installPath_); }},
  };
  // Without this file the stale link would dangle and merely repeat the last case.
  std::ofstream(folder_ / "other-mirn") << "binary";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installPath_);
    c.arrange();
    // app_ was not created in this test: install makes the link without needing a file at its
    // target.
    CLIInstaller::install(app_, installPath_);
    EXPECT_EQ(linkTarget(), app_);
  }
}

TEST_F(CLIInstallerTest, InstallRefusals) {
  std::ofstream(app_) << "binary";
  fs::create_symlink(app_, installPath_);
  try {
    CLIInstaller::install(app_, installPath_);
    FAIL();
  } catch (const CLIInstallerError& error) {
    EXPECT_EQ(error.what(), "mirn is already installed at " + installPath_);
  }

  // The link has to go first. Opening installPath_ for writing would otherwise follow it,
  // overwrite app_ and leave a symlink in place.
  fs::remove(installPath_);
  std::ofstream(installPath_) << "x";
  // Both operations refuse a plain file with the same message, so uninstall also speaks of
  // installing.
  for (const auto& attempt : std::initializer_list<std::function<void()>>{
           [&] { CLIInstaller::install(app_, installPath_); }, [&] { CLIInstaller::uninstall(installPath_); }}) {
    try {
      attempt();
      FAIL();
    } catch (const CLIInstallerError& error) {
      EXPECT_EQ(error.what(), installPath_ + " already exists and is not a symlink. Remove it manually before installing.");
    }
  }
  EXPECT_TRUE(fs::is_regular_file(installPath_));
}

TEST_F(CLIInstallerTest, InstallNeedsTheFolder) {
  const std::string missing = (folder_ / "no-bin").string();
  try {
    CLIInstaller::install(app_, missing + "/mirn");
    FAIL();
  } catch (const CLIInstallerError& error) {
    EXPECT_EQ(error.kind(), CLIInstallerError::Kind::parentDirectoryMissing);
    EXPECT_EQ(error.what(), missing + " does not exist. Create it first:\n  sudo mkdir -p " + missing);
  }
  // The refusal tells the user how to create the folder but doesn't create it.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(CLIInstallerTest, DefaultMessagesNameTheStandardPath) {
  EXPECT_STREQ(CLIInstallerError::parentDirectoryMissing("/usr/local/bin").what(),
               "/usr/local/bin does not exist. Create it first:\n  sudo mkdir -p /usr/local/bin");
  EXPECT_STREQ(CLIInstallerError::notInstalled(CLIInstaller::kInstallPath).what(),
               "No file found at /usr/local/bin/mirn. Nothing to uninstall.");
  EXPECT_STREQ(CLIInstallerError::alreadyInstalled(CLIInstaller::kInstallPath).what(),
               "mirn is already installed at /usr/local/bin/mirn");
}

TEST_F(CLIInstallerTest, UninstallRemovesAnyLink) {
  struct Case {
    std::string name;
    fs::path target;
  };
  std::ofstream(folder_ / "other-mirn") << "binary";
  for (const Case& c : {Case{"link elsewhere", folder_ / "other-mirn"}, Case{"dangling link", folder_ / "gone"}}) {
    SCOPED_TRACE(c.name);
    fs::create_symlink(c.target, installPath_);
    CLIInstaller::uninstall(installPath_);
    // is_symlink looks at the link itself. exists() would follow it and report false for a
    // dangling link that is still there.
    EXPECT_FALSE(fs::is_symlink(installPath_));
  }
  // The loop has removed the last link, so this call meets an empty path.
  try {
    CLIInstaller::uninstall(installPath_);
    FAIL();
  } catch (const CLIInstallerError& error) {
    EXPECT_EQ(error.what(), "No file found at " + installPath_ + ". Nothing to uninstall.");
  }
}

// Runs `body` in a child process that has dropped root, in `folder`, and
// returns the child's exit status. Root passes every permission check. The
// body names its files from `folder`: the folders above it (the temporary
// folder's parents) need not be open to the unprivileged user.
int runUnprivilegedIn(const fs::path& folder, const std::function<int()>& body) {
  // The child leaves through _exit, so it neither returns into the test runner nor flushes output
  // buffers copied from the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(99);
    // The group is changed before the user, because a process that has given up root may no longer
    // change its group.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The codes from 99 up stay clear of the body's 0 to 3: 99 means the folder could not be
  // entered, 100 that root was not dropped, 101 that the child did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(CLIInstallerTest, PermissionDeniedWithoutWriteAccess) {
  // The child runs as another user when the test is root, and must be able to enter this folder.
  fs::permissions(folder_.path(), fs::perms::all);
  // Nobody has write permission here, not even the owner, so the attempt is denied when the test
  // runs as an ordinary user too.
  fs::permissions(bin_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const std::string other = (folder_ / "other-mirn").string();
  // An expectation that failed in the child would not reach the parent's results, so the outcome
  // becomes a number: 0 for the expected refusal, 1 for no error, 2 for another installer error, 3
  // for any other exception.
  const auto deniedKind = [](const std::function<void()>& attempt) {
    try {
      attempt();
      return 1;
    } catch (const CLIInstallerError& error) {
      return error.kind() == CLIInstallerError::Kind::permissionDenied && std::string(error.what()) == "Permission denied."
                 ? 0
                 : 2;
    } catch (...) {
      return 3;
    }
  };
  const auto deniedUnprivileged = [&](const std::function<void()>& attempt) {
    return runUnprivilegedIn(folder_.path(), [&] { return deniedKind(attempt); });
  };
  const std::string installPath = "bin/mirn";
  EXPECT_EQ(deniedUnprivileged([&] { CLIInstaller::install(app_, installPath); }), 0);

  // An owner without root needs write permission to plant the link. It is taken away again before
  // the attempt to uninstall.
  fs::permissions(bin_, fs::perms::owner_write, fs::perm_options::add);
  fs::create_symlink(other, installPath_);
  fs::permissions(bin_, fs::perms::owner_write, fs::perm_options::remove);
  EXPECT_EQ(deniedUnprivileged([&] { CLIInstaller::uninstall(installPath); }), 0);
  // Lets an ordinary owner delete the link when the folder is cleaned up.
  fs::permissions(bin_, fs::perms::owner_all);
}

}  // namespace
}  // namespace mirn
