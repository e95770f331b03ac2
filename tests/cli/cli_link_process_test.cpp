/*
 * Tests how `mirn system cli` installs and removes the link /usr/local/bin/mirn. Each run builds
 * its own starting state with shell commands, runs the tool, and records both its result and the
 * link it left behind. /usr/local starts out empty every time, so the setups create the bin folder
 * themselves, except where its absence is the case under test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "process_fixture.h"

namespace mirn::cli::testing {
namespace {

// `system cli` runs in a private mount namespace with a tmpfs on /usr/local,
// so the machine's own /usr/local/bin is never touched.
class CommandLineLink : public MirnProcess {
 public:
  struct Outcome {
    ProgramResult result;
    // What /usr/local/bin/mirn was afterwards: its target, or "none".
    std::string link;
  };

  // `set -e` ends the script if the setup fails; it is switched off for the command, whose failure
  // is often the expected result. The command's status is saved at once because readlink would
  // overwrite it. The link is written to a file outside /usr/local, since the mount disappears
  // with the namespace. Making a mount namespace this way needs root rights.
  Outcome run(const std::string& setup, const std::string& command) {
    const std::string after = root_ + "/after";
    const std::string script = "set -e; mount -t tmpfs none /usr/local; " + setup + "; set +e; " + command +
                               "; status=$?; readlink /usr/local/bin/mirn > " + after +
                               " || echo none > " + after + "; exit $status";
    Outcome outcome{runProgram({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                               environment()),
                    ""};
    std::ifstream file(after);
    std::getline(file, outcome.link);
    return outcome;
  }

  std::string tool() const { return shellQuoted(MIRN_BINARY); }
  // The installed link holds the tool's path with symlinks resolved, so the expected target has to
  // be resolved as well.
  std::string toolPath() const { return std::filesystem::canonical(MIRN_BINARY).string(); }
};

TEST_F(CommandLineLink, InstallAndUninstall) {
  auto outcome = run("mkdir /usr/local/bin", tool() + " system cli install");
  EXPECT_EQ(outcome.result.out, "Installed: /usr/local/bin/mirn \u2192 " + toolPath() + "\n");
  EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
  EXPECT_EQ(outcome.link, toolPath());

  outcome = run("mkdir /usr/local/bin; ln -s " + toolPath() + " /usr/local/bin/mirn", tool() + " system cli install");
  EXPECT_EQ(outcome.result.out, "mirn is already installed at /usr/local/bin/mirn\n");
  EXPECT_EQ(outcome.result.status, 0);

  // A link to some other target is replaced without asking, in contrast to a regular file, which
  // is refused below.
  outcome = run("mkdir /usr/local/bin; ln -s /opt/old/mirn /usr/local/bin/mirn", tool() + " system cli install");
  EXPECT_EQ(outcome.result.out, "Installed: /usr/local/bin/mirn \u2192 " + toolPath() + "\n");
  EXPECT_EQ(outcome.link, toolPath());

  // Uninstall removes the link even though it points to a different program.
  outcome = run("mkdir /usr/local/bin; ln -s /bin/true /usr/local/bin/mirn", tool() + " system cli uninstall");
  EXPECT_EQ(outcome.result.out, "Removed /usr/local/bin/mirn\n");
  EXPECT_EQ(outcome.link, "none");
}

// The target does not exist on the empty tmpfs. A check that follows the link would find no file
// there, so install could fail on the existing link and uninstall could claim there was nothing to
// remove.
TEST_F(CommandLineLink, DanglingLinkIsRepairedByBothCommands) {
  auto outcome =
      run("mkdir /usr/local/bin; ln -s /usr/local/gone /usr/local/bin/mirn", tool() + " system cli install");
  EXPECT_EQ(outcome.result.out, "Installed: /usr/local/bin/mirn \u2192 " + toolPath() + "\n");
  EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
  EXPECT_EQ(outcome.link, toolPath());

  outcome = run("mkdir /usr/local/bin; ln -s /usr/local/gone /usr/local/bin/mirn", tool() + " system cli uninstall");
  EXPECT_EQ(outcome.result.out, "Removed /usr/local/bin/mirn\n");
  EXPECT_EQ(outcome.result.status, 0) << outcome.result.err;
  EXPECT_EQ(outcome.link, "none");
}

TEST_F(CommandLineLink, UsageErrors) {
  struct Case {
    std::string setup;
    std::string command;
    std::string message;
  };
  // The read-only mount makes writing fail even for root, whom plain permission bits would not
  // stop. The setup "true" does nothing, so the bin folder is missing in the last case.
  const std::vector<Case> cases{
      {"mkdir /usr/local/bin; cp " + tool() + " /usr/local/bin/mirn-copy", "/usr/local/bin/mirn-copy system cli install",
       "mirn does not appear to be running from an executable file outside /usr/local/bin. Cannot determine "
       "install source."},
      {"mkdir /usr/local/bin", tool() + " system cli uninstall",
       "No file found at /usr/local/bin/mirn. Nothing to uninstall."},
      {"mkdir /usr/local/bin; touch /usr/local/bin/mirn", tool() + " system cli install",
       "/usr/local/bin/mirn already exists and is not a symlink. Remove it manually before installing."},
      {"mkdir /usr/local/bin; mount -t tmpfs -o ro none /usr/local/bin", tool() + " system cli install",
       "Permission denied. Try:\n  sudo mirn system cli install"},
      {"true", tool() + " system cli install",
       "/usr/local/bin does not exist. Create it first:\n  sudo mkdir -p /usr/local/bin"},
  };
  for (const auto& [setup, command, message] : cases) {
    const auto outcome = run(setup, command);
    EXPECT_EQ(outcome.result.status, 64) << command;
    EXPECT_EQ(outcome.result.out, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves out the end of the usage line, which differs between install and uninstall.
    EXPECT_EQ(outcome.result.err.rfind("Error: " + message + "\nUsage: mirn system cli ", 0), 0u)
        << outcome.result.err;
  }
}

}  // namespace
}  // namespace mirn::cli::testing
