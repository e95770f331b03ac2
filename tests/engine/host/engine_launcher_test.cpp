// The launcher run as a program, against a stand-in engine program that
// serves the control socket.
#include "logic/control/engine_launcher.h"
#include "logic/control/engine_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scoped_environment.h"
#include "support/process_state.h"
#include "test_folder.h"

namespace mirn {
namespace {

namespace fs = std::filesystem;
using testing::hasEnded;

struct ShellRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as empty text, so a missing log shows up as zero occurrences
// and not as an exception.
std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search moves on by one character, not by the length of `part`, so overlapping matches
  // count too: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class EngineLauncherTest : public ::testing::Test {
 protected:
  // The state folder is left unmade on purpose of the checks: the modes that the first test reads
  // are then those the launched programs gave it.
  EngineLauncherTest() { fs::create_directory(folder_ / "t"); }

  ~EngineLauncherTest() override {
    // Runs before the members are destroyed, so the folder still exists when the engines get the
    // signal. The result is ignored, as a test may have ended its engine already.
    for (const pid_t pid : engines_) ::kill(pid, SIGTERM);
  }

  // Runs `script` in sh; LAUNCH stands for the launcher with the stand-in
  // engine.
  ShellRun shell(const std::string& script) {
    // The paths enter the script unquoted and serve as a regex replacement, so they must hold no
    // spaces, shell characters or `$`.
    const std::string launch = std::string(MIRN_TEST_LAUNCHER) + " --engine " + MIRN_TEST_STAND_IN_ENGINE;
    const std::string expanded = std::regex_replace(script, std::regex("LAUNCH"), launch);
    const fs::path errors = folder_ / "stderr";
    // popen carries one stream only, so errors go to a file, emptied at each run. The parentheses
    // make the redirection cover the whole script, while a command's own `2>` still wins.
    FILE* pipe = ::popen(("(" + expanded + ") 2>" + errors.string()).c_str(), "r");
    ShellRun run;
    char buffer[4096];
    // Reading ends only when the last holder of the pipe's write end closes it. An engine that
    // kept the launcher's standard output would therefore hang the test here.
    for (std::size_t read; (read = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.out.append(buffer, read);
    const int status = ::pclose(pipe);
    // A shell that exits with 64 gives 64; one ended by a signal has no exit status and gives -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = readFile(errors);
    return run;
  }

  // The engine process named by a socket path .../mirn-<pid>-<start>/engine.sock,
  // stopped when the test ends.
  pid_t engineOf(const std::string& socketPath) {
    // For ".../mirn-4321-99/engine.sock" the folder is "mirn-4321-99"; past the five characters of
    // "mirn-" stands "4321-99", and stoi stops at the dash, giving 4321. A folder name shorter
    // than five characters throws.
    const std::string folder = fs::path(socketPath).parent_path().filename().string();
    const pid_t pid = std::stoi(folder.substr(5));
    engines_.push_back(pid);
    return pid;
  }

  std::string root(const std::string& name) const { return (folder_ / name).string(); }
  fs::path logFile() const { return folder_ / "state" / "software.quorvantic.Mirn" / "mirn-engine.log"; }
  // The path depends on the user id and TMPDIR, not on the data root, so launches for different
  // data roots meet at the same socket.
  fs::path controlSocket() const {
    return folder_ / "t" / ("mirn-control-" + std::to_string(::getuid())) / "software.quorvantic.Mirn.XPCService.sock";
  }

  // Declared first because the variables below are built from its path; it is also destroyed after
  // them.
  testing::SocketFolder folder_;
  testing::ScopedEnvironment tmp_{"TMPDIR", (folder_ / "t").string()};
  testing::ScopedEnvironment state_{"XDG_STATE_HOME", (folder_ / "state").string()};
  testing::ScopedEnvironment runtime_{"XDG_RUNTIME_DIR", ""};
  std::vector<pid_t> engines_;
};

TEST_F(EngineLauncherTest, StartsTheEngineOnceAndReusesIt) {
  // The substitution strips the newline and the brackets show what is left, so extra output would
  // break the match. The `&&` passes a failed launch on as the script's status.
  const ShellRun first = shell("p=$(LAUNCH --data-root " + root("data") + ") && echo \"[$p]\"");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::regex printed("\\[(" + (folder_ / "t").string() + "/mirn-[0-9]+-[0-9]+/engine.sock)\\]\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(first.out, match, printed)) << first.out;
  const std::string socketPath = match[1];
  const pid_t engine = engineOf(socketPath);

  // The engine outlives its launcher and writes to the log in the state folder.
  EXPECT_EQ(::kill(engine, 0), 0);
  EXPECT_TRUE(fs::exists(controlSocket()));
  EXPECT_EQ(fs::read_symlink(root("data") + "/engine.sock"), socketPath);
  struct stat status {};
  ASSERT_EQ(::stat(logFile().c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may read and
  // write.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logFile().parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  const ShellRun second = shell("LAUNCH --data-root " + root("data"));
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, socketPath + "\n");
  EXPECT_EQ(occurrences(readFile(logFile()), "Stand-in engine " + std::to_string(engine) + " started"), 1u);
  // The line above counts this engine's start, this one a start by any engine; together they rule
  // out a second engine that started and left.
  EXPECT_EQ(occurrences(readFile(logFile()), " started"), 1u) << readFile(logFile());
}

TEST_F(EngineLauncherTest, TwoLaunchersAtOnceMakeOneEngine) {
  // The first launcher runs in the background. `s` keeps the second one's status while `wait $!`
  // fetches the first one's, so a failure of either fails the script. Each writes to its own file
  // to keep the paths apart.
  const ShellRun both = shell("LAUNCH --data-root " + root("data") + " > " + root("a") + " & LAUNCH --data-root " +
                         root("data") + " > " + root("b") + "; s=$?; wait $! || exit 1; exit $s");
  ASSERT_EQ(both.status, 0) << both.err;
  const std::string first = readFile(root("a"));
  const std::string second = readFile(root("b"));
  ASSERT_FALSE(first.empty()) << both.err;
  EXPECT_EQ(first, second);
  // Cuts the newline after the path. The check for empty text above matters here, as the size less
  // one would wrap around.
  engineOf(first.substr(0, first.size() - 1));
  EXPECT_EQ(occurrences(readFile(logFile()), " started"), 1u) << readFile(logFile());
}

TEST_F(EngineLauncherTest, AnEngineOfAnotherDataRootFails) {
  const ShellRun first = shell("LAUNCH --data-root " + root("one"));
  ASSERT_EQ(first.status, 0) << first.err;
  engineOf(first.out.substr(0, first.out.size() - 1));
  const ShellRun other = shell("LAUNCH --data-root " + root("two"));
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(other.err, "mirn-launch: the engine on " + controlSocket().string() + " serves another data root\n");
}

TEST_F(EngineLauncherTest, AnEngineThatEndsAtOnceIsReported) {
  const ShellRun run = shell(std::string(MIRN_TEST_LAUNCHER) + " --engine /bin/false --data-root " + root("data"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "mirn-launch: the engine exited with status 1 before its control socket answered; see " +
                         logFile().string() + "\n");
}

TEST_F(EngineLauncherTest, ShutdownEndsTheEngineOfTheDataRoot) {
  // Both passes write to one log. The flag prints as 0 and then 1, so each pass finds its own line
  // exactly once.
  for (const bool stopContainers : {false, true}) {
    const ShellRun launch = shell("LAUNCH --data-root " + root("data"));
    ASSERT_EQ(launch.status, 0) << launch.err;
    const pid_t engine = engineOf(launch.out.substr(0, launch.out.size() - 1));

    const ShellRun shutdown = shell(std::string(MIRN_TEST_LAUNCHER) + " --shutdown --data-root " + root("data") +
                                    (stopContainers ? " --stop-containers" : ""));
    EXPECT_EQ(shutdown.status, 0) << shutdown.err;
    EXPECT_EQ(shutdown.out, "");
    // Checked without waiting: the shutdown may return only after the engine has ended.
    EXPECT_TRUE(hasEnded(engine));
    EXPECT_EQ(occurrences(readFile(logFile()), "Shutdown stop_containers=" + std::to_string(stopContainers)), 1u)
        << readFile(logFile());
  }
}

TEST_F(EngineLauncherTest, ShutdownWithoutAnEngineSucceeds) {
  fs::create_directories(root("data"));
  // A dangling link, as its target folder was never made. The other data root in the loop does not
  // exist at all.
  fs::create_symlink(folder_ / "t" / "mirn-1" / "engine.sock", root("data") + "/engine.sock");
  for (const std::string& dataRoot : {root("nothing"), root("data")}) {
    const ShellRun shutdown = shell(std::string(MIRN_TEST_LAUNCHER) + " --shutdown --data-root " + dataRoot);
    EXPECT_EQ(shutdown.status, 0) << shutdown.err;
    EXPECT_EQ(shutdown.err, "");
  }
}

TEST_F(EngineLauncherTest, AnEngineThatStaysAfterShutdownIsKilled) {
  // Set in this process, so the shell started from here inherits it.
  const testing::ScopedEnvironment ignores{"STAND_IN_IGNORES_SHUTDOWN", "1"};
  const ShellRun launch = shell("LAUNCH --data-root " + root("data"));
  ASSERT_EQ(launch.status, 0) << launch.err;
  const pid_t engine = engineOf(launch.out.substr(0, launch.out.size() - 1));

  // Killed, the engine did not shut down: the launcher says so.
  try {
    // Called directly, so the failure arrives as an exception. A normal return would mean that a
    // kill passed for a clean shutdown.
    control::shutdownEngine({.dataRoot = root("data"), .grace = std::chrono::milliseconds(100)});
    ADD_FAILURE() << "a killed engine counted as shut down";
  } catch (const control::LaunchError& error) {
    EXPECT_EQ(std::string(error.what()), "the engine did not end within 100 ms of the Shutdown call and was killed");
  }
  EXPECT_TRUE(hasEnded(engine));
  EXPECT_EQ(occurrences(readFile(logFile()), "Shutdown stop_containers=0"), 1u) << readFile(logFile());
}

// A launch that gives up on the engine it started (no answer in time) ends
// that engine before it fails, so that none is left holding the data root's
// lock or the control socket: the next launch starts afresh.
TEST_F(EngineLauncherTest, AnEngineThatDoesNotAnswerInTimeIsEndedBeforeTheLaunchFails) {
  // Never listens, and ignores SIGTERM: it gets SIGKILL after the grace.
  const fs::path pidFile = folder_ / "silent.pid";
  const fs::path silent = folder_ / "silent-engine";
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is run. `$$` writes the script's own pid for the check below.
  std::ofstream(silent) << "#!/bin/sh\ntrap '' TERM\necho $$ > " << pidFile.string()
                        << "\nwhile :; do sleep 1; done\n";
  fs::permissions(silent, fs::perms::owner_all);
  const ShellRun quiet = shell(std::string(MIRN_TEST_LAUNCHER) + " --engine " + silent.string() + " --data-root " +
                               root("data") + " --timeout 1");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "mirn-launch: the engine did not answer on " + controlSocket().string() + " in time; see " +
                           logFile().string() + "\n");
  EXPECT_TRUE(hasEnded(std::stoi(readFile(pidFile))));

  // Its start hangs once it holds the data root's lock.
  {
    // The inner scope takes the variable away again before the last launch, which must not hang.
    const testing::ScopedEnvironment hangs{"STAND_IN_HANGS_START", "1"};
    const ShellRun hung = shell("LAUNCH --data-root " + root("data") + " --timeout 1");
    EXPECT_EQ(hung.status, 1);
    EXPECT_NE(hung.err.find("(control socket " + controlSocket().string() + ")"), std::string::npos) << hung.err;
  }
  const std::string log = readFile(logFile());
  // The match points into `log`, so the text needs a name that outlives it. The silent script
  // prints no such line, so the first match is the engine that hung.
  std::smatch started;
  ASSERT_TRUE(std::regex_search(log, started, std::regex("Stand-in engine ([0-9]+) started"))) << log;
  EXPECT_TRUE(hasEnded(std::stoi(started[1])));
  EXPECT_EQ(occurrences(readFile(logFile()), "Stand-in engine holds " + root("data")), 1u) << readFile(logFile());

  const ShellRun next = shell("LAUNCH --data-root " + root("data"));
  ASSERT_EQ(next.status, 0) << next.err;
  engineOf(next.out.substr(0, next.out.size() - 1));
}

// The data root's engine whose start hangs has made no socket link: the
// shutdown finds it as the holder of the data root's lock and ends it within
// its timeout, never waiting for the start. Only a process of the engine
// program beside the launcher is ended: the stand-in is that program for a
// copy of the launcher beside it.
TEST_F(EngineLauncherTest, ShutdownEndsAnEngineWhoseStartHangs) {
  const testing::ScopedEnvironment hangs{"STAND_IN_HANGS_START", "1"};
  const fs::path launcher = folder_ / "bin" / "mirn-launch";
  fs::create_directory(launcher.parent_path());
  fs::copy_file(MIRN_TEST_LAUNCHER, launcher);
  fs::create_symlink(MIRN_TEST_STAND_IN_ENGINE, launcher.parent_path() / "mirn-engine");
  // The launch waits for the hung start until the shutdown ends the engine,
  // which closes the control connection.
  const fs::path launchErrors = folder_ / "launch.err";
  // The loop waits up to 600 times 0.1 s for the log to show the lock held; `-s` hides a log that
  // does not exist yet. `s` keeps the shutdown's status, and the plain `wait` lets the background
  // launch finish writing its error before the test reads it.
  const ShellRun run = shell("LAUNCH --data-root " + root("data") + " --timeout 30 > /dev/null 2> " +
                             launchErrors.string() + " & for i in $(seq 600); do grep -qs 'holds' " +
                             logFile().string() + " && break; sleep 0.1; done; " + launcher.string() +
                             " --shutdown --data-root " + root("data") + " --timeout 5; s=$?; wait; exit $s");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(launchErrors),
            "mirn-launch: The engine closed the control connection (control socket " + controlSocket().string() + ")\n");
  const std::string log = readFile(logFile());
  std::smatch started;
  ASSERT_TRUE(std::regex_search(log, started, std::regex("Stand-in engine ([0-9]+) started"))) << log;
  EXPECT_TRUE(hasEnded(std::stoi(started[1])));
}

TEST_F(EngineLauncherTest, UsageErrors) {
  for (const std::string arguments : {"--bogus", "--timeout 0", "--timeout=x", "--data-root", "--stop-containers",
                                      "--shutdown --engine /bin/true", "--shutdown=1"}) {
    const ShellRun run = shell(std::string(MIRN_TEST_LAUNCHER) + " " + arguments);
    // Wrong usage has a status of its own, apart from the 1 of a launch that failed.
    EXPECT_EQ(run.status, 64) << arguments;
    EXPECT_TRUE(run.err.starts_with("mirn-launch: ")) << run.err;
    EXPECT_NE(run.err.find("Usage: mirn-launch"), std::string::npos) << run.err;
  }
}

// A value may follow as the next word or after an equals sign. An option not given, here the
// engine, stays unset.
TEST(LauncherArguments, BothSpellingsOfAValue) {
  const std::vector<std::string> arguments{"--control-socket", "/c.sock", "--data-root=/d", "--timeout", "5"};
  const control::LauncherOptions options = control::parseLauncherArguments(arguments);
  EXPECT_EQ(options.controlSocket, "/c.sock");
  EXPECT_EQ(options.dataRoot, "/d");
  EXPECT_EQ(options.engine, std::nullopt);
  EXPECT_EQ(options.timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mirn
