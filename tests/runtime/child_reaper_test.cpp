/*
 * Checks the running of child processes on Linux, from the reaper that collects exit statuses up
 * to commands with captured output, stops and deadlines, and also the search for executables and
 * the leasing of addresses. The tests start real programs and compare exit codes, where a death by
 * signal counts as 128 plus the signal number. Timing checks compare against bounds far from the
 * expected time, so a slow machine does not upset them. Files go to temporary folders named after
 * the process id.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/ip_leases.h"
#include "runtime/linux/oci_runtime_cli.h"

namespace mirn::runtime {
namespace {

TEST(CommandRunner, CollectsOutputAndExitCodes) {
  struct Case {
    std::string script;
    int exitCode;
    std::string out;
    std::string err;
  };
  // SIGTERM is 15, hence 143. The count of 4 is the three standard streams plus the descriptor
  // that ls opens to read the folder.
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
      {"exit 3", 3, "", ""},
      {"kill -TERM $$", 143, "", ""},
      // A child of the engine never inherits its descriptors.
      {"ls /proc/self/fd | wc -l", 0, "4\n", ""},
  };
  for (const auto& item : cases) {
    const auto result = runCommand({"/bin/sh", "-c", item.script});
    EXPECT_EQ(result.exitCode, item.exitCode) << item.script;
    EXPECT_EQ(result.out, item.out) << item.script;
    EXPECT_EQ(result.err, item.err) << item.script;
  }
}

// The descriptors handed to a program reach it as 3, 4, ... in their order,
// and nothing else of this process does.
TEST(CommandRunner, HandsOnTheGivenDescriptorsInOrderAndNoOthers) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("mirn-inherited-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "first") << "first ";
  std::ofstream(folder / "second") << "second ";
  const UniqueFd first(::open((folder / "first").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd second(::open((folder / "second").c_str(), O_RDONLY | O_CLOEXEC));
  // The open descriptors keep the files readable after their names are gone, so nothing is left
  // behind if a later check fails.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(first && second);
  // The second file is passed first and so becomes descriptor 3. The count is 6: three standard
  // streams, the two files and the folder ls reads.
  const auto result = runCommand({"/bin/sh", "-c", "cat /proc/self/fd/3 /proc/self/fd/4; ls /proc/self/fd | wc -l"}, {},
                                 std::nullopt, {second.get(), first.get()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "second first 6\n");
}

// An output cut at the bound is never taken for the whole of it: a checked
// run, whose caller parses what it wrote, fails saying so.
TEST(CommandRunner, ACheckedRunWhoseOutputWasCutFails) {
  // The exit code of 0 shows that the output past the bound is still drained: head is not ended by
  // a closed pipe.
  const CommandResult cut = runCommand({"/bin/sh", "-c", "head -c 2000000 /dev/zero"});
  EXPECT_EQ(cut.exitCode, 0);
  EXPECT_TRUE(cut.outCut);
  EXPECT_EQ(cut.out.size(), kMaxKeptOutput);
  try {
    runCommandChecked({"/bin/sh", "-c", "head -c 2000000 /dev/zero"});
    ADD_FAILURE() << "a cut output passed as the whole";
  } catch (const RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("wrote more than 1048576 bytes of output"), std::string::npos)
        << error.what();
  }
  // Exactly 1048576 bytes still count as whole; only more than that is a cut.
  EXPECT_FALSE(runCommandChecked({"/bin/sh", "-c", "head -c 1048576 /dev/zero"}).outCut);
}

TEST(CommandRunner, CheckedRunsNameTheCommandAndItsError) {
  try {
    runCommandChecked({"/bin/sh", "-c", "echo broken >&2; exit 2"});
    FAIL();
  } catch (const RuntimeError& error) {
    // The message joins the arguments with spaces and adds the error output without its newline.
    EXPECT_STREQ(error.what(), "/bin/sh -c echo broken >&2; exit 2 failed with exit status 2: broken");
  }
  // A program that cannot be started throws even in an unchecked run, as there is no exit code to
  // report.
  EXPECT_THROW(runCommand({"/nonexistent/program"}), RuntimeError);
}

// The command tells it runs through a file, then would sleep for a minute;
// the stop kills it, whether it came before the run or during it.
TEST(CommandRunner, AStopKillsTheCommandAndItIsReaped) {
  const std::filesystem::path marker =
      std::filesystem::temp_directory_path() / ("mirn-stopped-command-" + std::to_string(::getpid()));
  for (const bool stoppedBefore : {true, false}) {
    std::filesystem::remove(marker);
    std::stop_source stop;
    if (stoppedBefore) stop.request_stop();
    // The marker shows that the shell is running, so the stop lands during the run and not before
    // it.
    std::thread stopper([&] {
      if (stoppedBefore) return;
      while (!std::filesystem::exists(marker)) std::this_thread::yield();
      stop.request_stop();
    });
    // With exec the shell becomes the sleep, so the kill reaches the sleep itself and leaves no
    // grandchild behind.
    const auto result = runCommand({"/bin/sh", "-c", "touch " + marker.string() + "; exec sleep 60"}, stop.get_token());
    if (!stoppedBefore) {
      // With a stop made beforehand the command may die before or after touching the file, so
      // nothing is said about it then.
      EXPECT_TRUE(std::filesystem::exists(marker));
    }
    stopper.join();
    // SIGKILL is 9, hence 137.
    EXPECT_EQ(result.exitCode, 137) << stoppedBefore;
  }
  std::filesystem::remove(marker);
}

// A command past its deadline is killed and says so; one that floods its
// streams, or leaves a process holding them, ends with what it kept, bounded.
TEST(CommandRunner, ADeadlineKillsTheCommandAndWhatItWroteIsKeptBounded) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  const CommandResult overdue = runCommand({"/bin/sh", "-c", "exec sleep 60"}, {}, 200ms);
  // Half of the 60 s sleep: the run can only be this short if the deadline ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(overdue.timedOut);
  EXPECT_EQ(overdue.exitCode, 137);
  EXPECT_FALSE(overdue.succeeded());

  const CommandResult flood =
      runCommand({"/bin/sh", "-c", "head -c 20000000 /dev/zero | tr '\\0' x >&2; echo done; exit 1"}, {}, 60s);
  EXPECT_FALSE(flood.timedOut);
  EXPECT_EQ(flood.exitCode, 1);
  EXPECT_EQ(flood.out, "done\n");
  EXPECT_EQ(flood.err.size(), kMaxKeptOutput);
  EXPECT_LT(flood.said().size(), 5000u);
  // outCut speaks of standard output alone; here only the error stream ran over.
  EXPECT_FALSE(flood.outCut);

  // The background sleep keeps the pipes open; the command's end is enough.
  const CommandResult left = runCommand({"/bin/sh", "-c", "sleep 60 & echo $!"}, {}, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(left.exitCode, 0);
  // The shell printed the sleep's pid so that it can be ended here. The check matters because kill
  // with pid 0 would signal the test's own process group.
  if (const int pid = std::atoi(left.out.c_str()); pid > 0) ::kill(pid, SIGKILL);
}

TEST(ChildReaper, KeepsAStatusUntilItsPidIsRegistered) {
  auto& reaper = ChildReaper::instance();
  // Make sure the reaper thread runs before the fork.
  runCommand({"/bin/true"});
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and buffered output copied from the parent, which the child must
  // not run or write a second time.
  if (pid == 0) ::_exit(7);
  ASSERT_GT(pid, 0);
  reaper.expect(pid);  // wakes a reaper that found no child
  EXPECT_EQ(exitCodeOf(reaper.wait(pid)), 7);
}

// A wait that times out leaves the child registered, so a later wait still gets its status. That
// status is handed out once: a second wait for the same pid throws.
TEST(ChildReaper, WaitForGivesUpAndKeepsTheRegistration) {
  auto& reaper = ChildReaper::instance();
  const pid_t pid = reaper.spawn(SpawnRequest{{"/bin/sleep", "30"}});
  EXPECT_FALSE(reaper.waitFor(pid, std::chrono::milliseconds(10)).has_value());
  EXPECT_FALSE(reaper.hasExited(pid));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(exitCodeOf(reaper.wait(pid)), 137);
  EXPECT_THROW(reaper.wait(pid), RuntimeError);
}

// Each thread expects its own exit code, so a status delivered to the wrong waiter shows up. The
// vector is sized beforehand and each thread writes one element, so no lock is needed.
TEST(ChildReaper, ManyThreadsSpawnAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> codes(16, -1);
  for (int index = 0; index < 16; ++index) {
    threads.emplace_back([&codes, index] {
      codes[index] = runCommand({"/bin/sh", "-c", "exit " + std::to_string(index)}).exitCode;
    });
  }
  for (auto& thread : threads) thread.join();
  for (int index = 0; index < 16; ++index) EXPECT_EQ(codes[index], index);
}

TEST(FindExecutable, SearchesThePathInOrder) {
  const auto folder = std::filesystem::temp_directory_path() / ("mirn-find-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "a");
  std::filesystem::create_directories(folder / "b");
  std::ofstream(folder / "a" / "tool") << "not executable";
  std::ofstream(folder / "b" / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(folder / "b" / "tool", std::filesystem::perms::owner_all);
  // The file in a comes first but is not executable and must be passed over, and the empty entry
  // between the colons must not end the search.
  const std::string path = (folder / "a").string() + "::" + (folder / "b").string();
  EXPECT_EQ(findExecutable("tool", path), (folder / "b" / "tool").string());
  EXPECT_FALSE(findExecutable("other", path).has_value());
  std::filesystem::remove_all(folder);
}

// Both objects share one folder and differ in their owner, so they see each other's leases but
// release only their own. The /29 spans .0 to .7 and leases begin at .2, which leaves five
// addresses, .2 to .6.
TEST(IpLeases, HandOutDistinctAddressesAndFreeOnlyTheirOwn) {
  const auto folder = std::filesystem::temp_directory_path() / ("mirn-ipam-" + std::to_string(::getpid()));
  const Ipv4Subnet subnet = *Ipv4Subnet::parse("192.168.64.0/29");
  const IpLeases mine(folder, "aaaaaaaa");
  const IpLeases theirs(folder, "bbbbbbbb");
  EXPECT_EQ(mine.lease(subnet, "a-web"), "192.168.64.2");
  EXPECT_EQ(theirs.lease(subnet, "b-web"), "192.168.64.3");
  EXPECT_EQ(mine.lease(subnet, "a-db"), "192.168.64.4");
  mine.release("192.168.64.3");  // not ours: stays
  EXPECT_EQ(mine.lease(subnet, "a-x"), "192.168.64.5");
  EXPECT_EQ(mine.lease(subnet, "a-y"), "192.168.64.6");
  EXPECT_THROW(mine.lease(subnet, "a-z"), RuntimeError);  // .7 is the broadcast address
  mine.release("192.168.64.2");
  // The freed address is handed out again, to another owner than before.
  EXPECT_EQ(theirs.lease(subnet, "b-db"), "192.168.64.2");
  auto released = mine.releaseAll();
  // Sorted because the comparison should not rest on the order in which releaseAll finds the
  // leases.
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"192.168.64.4", "192.168.64.5", "192.168.64.6"}));
  EXPECT_EQ(theirs.releaseAll().size(), 2u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace mirn::runtime
