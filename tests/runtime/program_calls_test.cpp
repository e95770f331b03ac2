// The engine's calls of short programs: killed at their deadline, ended all
// at once at the engine's end, and the bridge network's steps failing
// naming the ip call that hung.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "runtime/errors.h"
#include "runtime/linux/bridge_network.h"
#include "runtime/linux/program_calls.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;

// Far above what a step takes on a loaded machine; a hang fails it.
constexpr auto kHangBound = 30s;

// A temporary folder, removed with the object.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "program-calls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits until `file` exists: the program has started.
bool appears(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + kHangBound;
  while (!std::filesystem::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A program that notes its start in `marker` and then hangs.
std::vector<std::string> hanging(const std::filesystem::path& marker) {
  return {"/bin/sh", "-c", "touch \"$0\"; exec sleep 600", marker.string()};
}

TEST(ProgramCalls, ACallPastItsDeadlineIsKilledAndSaysSo) {
  const ProgramCalls calls(1000ms);
  const ScratchFolder folder;
  const CommandResult result = calls.run("ip netns add", hanging(folder.path() / "started"));
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.succeeded());
  EXPECT_EQ(result.err, "ip netns add did not end within 1 s and was killed");
}

// Through any copy, the end of the pending calls kills them all, each
// saying so; later calls run as usual, until every call is ended for good.
TEST(ProgramCalls, TheEndOfThePendingCallsEndsThemAndThenEveryLaterOneForGood) {
  const ProgramCalls calls(300s);
  const ProgramCalls copy = calls;
  const ScratchFolder folder;
  auto pending = std::async(std::launch::async, [&] { return copy.run("crun delete", hanging(folder.path() / "a")); });
  ASSERT_TRUE(appears(folder.path() / "a"));
  calls.endPendingCalls();
  ASSERT_EQ(pending.wait_for(kHangBound), std::future_status::ready);
  const CommandResult ended = pending.get();
  EXPECT_FALSE(ended.succeeded());
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.err, "crun delete was ended: the engine is shutting down");

  EXPECT_TRUE(copy.run("ip link show", {"/bin/true"}).succeeded());

  auto last = std::async(std::launch::async, [&] { return copy.run("ip netns del", hanging(folder.path() / "b")); });
  ASSERT_TRUE(appears(folder.path() / "b"));
  calls.endEveryCall();
  ASSERT_EQ(last.wait_for(kHangBound), std::future_status::ready);
  EXPECT_EQ(last.get().err, "ip netns del was ended: the engine is shutting down");
  const CommandResult later = copy.run("ip netns del", hanging(folder.path() / "c"));
  EXPECT_EQ(later.err, "ip netns del was ended: the engine is shutting down");
}

// An ip that hangs on one subcommand and fails on every other (as on
// what is not there), noting each start in the folder.
class HangingIp {
 public:
  explicit HangingIp(const std::string& hangsOn) {
    std::ofstream(tool()) << "#!/bin/sh\n"
                             "touch \"$(dirname \"$0\")/started\"\n"
                             "case \"$1 $2\" in \"" +
                                 hangsOn +
                                 "\") exec sleep 600 ;; esac\n"
                                 "exit 1\n";
    std::filesystem::permissions(tool(), std::filesystem::perms::owner_all);
  }
  std::string tool() const { return (folder_.path() / "ip").string(); }
  std::filesystem::path started() const { return folder_.path() / "started"; }

 private:
  ScratchFolder folder_;
};

std::string failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const RuntimeError& error) {
    return error.what();
  }
  return "no failure";
}

TEST(BridgeNetworkCalls, AStepWhoseIpHangsFailsNamingItAtTheDeadline) {
  const ProgramCalls calls(1000ms);
  {
    const HangingIp ip("netns add");
    const BridgeNetwork network(ip.tool(), "mirn-test0", *Ipv4Subnet::parse("192.168.64.0/24"), calls);
    const std::string failure = failureOf([&] { network.attach("mirn-test-ns", "mirn-test-veth", "192.168.64.2"); });
    EXPECT_NE(failure.find("ip netns add did not end within 1 s and was killed"), std::string::npos) << failure;
  }
  {
    const HangingIp ip("netns del");
    const std::string failure =
        failureOf([&] { BridgeNetwork::detach(calls, ip.tool(), "mirn-test-ns", "mirn-test-veth"); });
    EXPECT_NE(failure.find("ip netns del did not end within 1 s and was killed"), std::string::npos) << failure;
  }
}

TEST(BridgeNetworkCalls, AStopEndsAnAttachWhoseIpHangs) {
  const ProgramCalls calls(300s);
  const HangingIp ip("netns add");
  const BridgeNetwork network(ip.tool(), "mirn-test0", *Ipv4Subnet::parse("192.168.64.0/24"), calls);
  std::stop_source stop;
  auto attach = std::async(std::launch::async, [&] {
    return failureOf([&] { network.attach("mirn-test-ns", "mirn-test-veth", "192.168.64.2", stop.get_token()); });
  });
  ASSERT_TRUE(appears(ip.started()));
  stop.request_stop();
  ASSERT_EQ(attach.wait_for(kHangBound), std::future_status::ready);
  EXPECT_NE(attach.get().find("ip netns add"), std::string::npos);
}

}  // namespace
}  // namespace mirn::runtime
