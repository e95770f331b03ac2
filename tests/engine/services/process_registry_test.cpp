#include "engine/services/process_registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "coroutine_runner.h"
#include "log_capture.h"
#include "platform/unique_fd.h"
#include "platform/worker_pool.h"
#include "rpc_harness.h"
#include "runtime/container.h"
#include "runtime/errors.h"

namespace mirn {
namespace {

using testing::CoroutineRunner;
using testing::LogCapture;

// Stands for a process; the registry only stores it.
class InertProcess final : public runtime::ProcessHandle {
 public:
  void start() override {}
  runtime::ExitStatus wait(std::optional<double>) override { return {}; }
  void remove() override {}
  void interrupt() override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  void kill(int) override {}
};

// A process that runs until `end`, holding a descriptor as a real one holds
// its client's streams, and counting its releases.
class EndingProcess final : public runtime::ProcessHandle {
 public:
  EndingProcess(UniqueFd held, std::shared_ptr<std::atomic<int>> releases)
      : held_(std::move(held)), releases_(std::move(releases)) {}

  void start() override {}
  runtime::ExitStatus wait(std::optional<double>) override {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return code_.has_value(); });
    return {*code_};
  }
  void remove() override { ++*releases_; }
  void interrupt() override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  void kill(int) override {}

  void end(std::int32_t code) {
    const std::lock_guard lock(mutex_);
    code_ = code;
    ended_.notify_all();
  }

 private:
  UniqueFd held_;
  std::shared_ptr<std::atomic<int>> releases_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::int32_t> code_;
};

// A process that has ended, whose release tells whether it ran on a thread
// of the worker pool.
class ReleaseWatchingProcess final : public runtime::ProcessHandle {
 public:
  void start() override {}
  runtime::ExitStatus wait(std::optional<double>) override { return {3}; }
  void remove() override { releasedOnPool.set_value(workerPool().get_executor().running_in_this_thread()); }
  void interrupt() override {}
  void resize(std::uint16_t, std::uint16_t) override {}
  void kill(int) override {}

  std::promise<bool> releasedOnPool;
};

// An ended process whose release waits for its output's reader until it is
// interrupted, and then reports the output cut, as the runtime's does.
class StalledOutputProcess final : public runtime::ProcessHandle {
 public:
  void start() override {}
  runtime::ExitStatus wait(std::optional<double>) override { return {0}; }
  void remove() override {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return interrupted_; });
    throw runtime::RuntimeError(runtime::RuntimeErrorCode::internal, "The output of process S was cut");
  }
  void interrupt() override {
    const std::lock_guard lock(mutex_);
    interrupted_ = true;
    stopped_.notify_all();
  }
  void resize(std::uint16_t, std::uint16_t) override {}
  void kill(int) override {}

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool interrupted_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(ProcessRegistryTest, AddGetAndRemove) {
  const LogCapture log;
  CoroutineRunner runner;
  ProcessRegistry registry;
  const auto process = std::make_shared<InertProcess>();

  runner.run(registry.add("P-1", process));
  EXPECT_EQ(runner.run(registry.get("P-1")), process);
  EXPECT_EQ(runner.run(registry.get("P-2")), nullptr);
  EXPECT_EQ(runner.run(registry.remove("P-1")), process);
  EXPECT_EQ(runner.run(registry.get("P-1")), nullptr);

  const std::string lines = log.contents();
  EXPECT_EQ(occurrences(lines, "ProcessRegistry"), 2u) << lines;
  EXPECT_EQ(occurrences(lines, "Registered process P-1\n"), 1u) << lines;
  EXPECT_EQ(occurrences(lines, "Removed process P-1\n"), 1u) << lines;
}

TEST(ProcessRegistryTest, RemovingAnUnknownIdReturnsNothingAndLogsNothing) {
  const LogCapture log;
  CoroutineRunner runner;
  ProcessRegistry registry;

  EXPECT_EQ(runner.run(registry.remove("unknown")), nullptr);
  EXPECT_EQ(log.contents(), "");
}

TEST(ProcessRegistryTest, AddingUnderAnIdInUseReplacesTheProcess) {
  const LogCapture log;
  CoroutineRunner runner;
  ProcessRegistry registry;
  const auto first = std::make_shared<InertProcess>();
  const auto second = std::make_shared<InertProcess>();

  runner.run(registry.add("P-1", first));
  runner.run(registry.add("P-1", second));

  EXPECT_EQ(runner.run(registry.get("P-1")), second);
  EXPECT_EQ(occurrences(log.contents(), "Registered process P-1\n"), 2u);
  EXPECT_EQ(runner.run(registry.remove("P-1")), second);
  EXPECT_EQ(runner.run(registry.remove("P-1")), nullptr);
}

TEST(ProcessRegistryTest, TwoConcurrentRemovalsOfOneIdRemoveItOnce) {
  const LogCapture log;
  asio::thread_pool callers(2);
  ProcessRegistry registry;
  const auto process = std::make_shared<InertProcess>();
  CoroutineRunner runner;
  runner.run(registry.add("P-1", process));

  auto first = asio::co_spawn(callers, registry.remove("P-1"), asio::use_future);
  auto second = asio::co_spawn(callers, registry.remove("P-1"), asio::use_future);
  const auto removedFirst = first.get();
  const auto removedSecond = second.get();
  callers.join();

  EXPECT_TRUE((removedFirst == process && removedSecond == nullptr) ||
              (removedFirst == nullptr && removedSecond == process));
  EXPECT_EQ(occurrences(log.contents(), "Removed process P-1\n"), 1u);
}

// A withdrawal (the creator's connection closed) takes a process no start
// holds. One that comes while starts hold it is carried out by the last of
// them to fail, so nothing keeps the creator's descriptors; while one is
// still held, the process stays for the start that may succeed.
TEST(ProcessRegistryTest, WithdrawTakesOnlyAProcessNoStartHoldsAClaimOn) {
  struct Case {
    const char* name;
    int claims;    // starts that claimed it
    int unclaims;  // of those, the ones that failed
    bool creatorWentFirst;  // the withdrawal came before the failures
    bool taken;
  };
  const Case cases[] = {
      {"NeverClaimed", 0, 0, false, true},
      {"Claimed", 1, 0, false, false},
      {"ItsOnlyStartFailed", 1, 1, false, true},
      {"OneOfTwoStartsFailed", 2, 1, false, false},
      {"AFailedStartOfAnUnclaimedOne", 0, 1, false, true},
      {"ItsOnlyStartFailedAfterTheCreatorWent", 1, 1, true, true},
      {"OneOfTwoStartsFailedAfterTheCreatorWent", 2, 1, true, false},
      {"BothStartsFailedAfterTheCreatorWent", 2, 2, true, true},
  };
  CoroutineRunner runner;
  ProcessRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto process = std::make_shared<InertProcess>();
    runner.run(registry.add(c.name, process));
    for (int index = 0; index < c.claims; ++index) EXPECT_EQ(runner.run(registry.claim(c.name)), process);
    ProcessRegistry::Process taken;
    if (c.creatorWentFirst) {
      EXPECT_EQ(runner.run(registry.withdraw(c.name)), nullptr);
    }
    for (int index = 0; index < c.unclaims; ++index) {
      if (const ProcessRegistry::Process given = runner.run(registry.unclaim(c.name))) taken = given;
    }
    if (!c.creatorWentFirst) taken = runner.run(registry.withdraw(c.name));
    EXPECT_EQ(taken, c.taken ? process : nullptr);
    EXPECT_EQ(runner.run(registry.get(c.name)), c.taken ? nullptr : process);
  }
  EXPECT_EQ(runner.run(registry.withdraw("unknown")), nullptr);
}

TEST(ProcessRegistryTest, AStartedProcessThatEndsWhileNobodyWaitsIsReleasedAndOnlyItsExitCodeStays) {
  CoroutineRunner runner;
  ProcessRegistry registry;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd reader(ends[0]);
  const auto releases = std::make_shared<std::atomic<int>>(0);
  auto process = std::make_shared<EndingProcess>(UniqueFd(ends[1]), releases);
  const std::weak_ptr<EndingProcess> handle = process;
  runner.run(registry.add("P-1", process));
  ASSERT_EQ(runner.run(registry.claim("P-1")), process);
  runner.run(registry.releaseWhenEnded("P-1"));

  EndingProcess& running = *process;
  process.reset();
  running.end(7);
  // Released in the runtime without any wait, and the handle is gone with
  // the descriptor it held.
  ASSERT_TRUE(wire::testing::eventually([&] { return handle.expired(); }));
  EXPECT_EQ(releases->load(), 1);
  char byte = 0;
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0);

  // What stays answers the exit code, takes a kill and a resize as done and
  // refuses a start; a wait still gets the code.
  const ProcessRegistry::Process ended = runner.run(registry.get("P-1"));
  ASSERT_NE(ended, nullptr);
  EXPECT_NO_THROW(ended->kill(15));
  EXPECT_NO_THROW(ended->resize(80, 24));
  EXPECT_THROW(ended->start(), runtime::RuntimeError);
  EXPECT_EQ(runner.run(registry.waitForEnd("P-1", ended)).code, 7);
  EXPECT_EQ(releases->load(), 1);
}

// The engine's end: a release that waits for a reader ends, and its waits
// learn the cut before the interruption returns; a process that runs on
// holds it only up to its limit.
TEST(ProcessRegistryTest, AnInterruptionEndsTheReleasesThatWaitForReadersAndAwaitsThem) {
  CoroutineRunner runner;
  ProcessRegistry registry;
  const auto stalled = std::make_shared<StalledOutputProcess>();
  const auto running = std::make_shared<EndingProcess>(UniqueFd(), std::make_shared<std::atomic<int>>(0));
  for (const auto& [id, process] : {std::pair<std::string, ProcessRegistry::Process>{"S", stalled}, {"R", running}}) {
    runner.run(registry.add(id, process));
    ASSERT_EQ(runner.run(registry.claim(id)), process);
    runner.run(registry.releaseWhenEnded(id));
  }

  runner.run(registry.interruptAll(std::chrono::milliseconds(500)));
  try {
    runner.run(registry.waitForEnd("S", stalled));
    ADD_FAILURE() << "the cut went unnoticed";
  } catch (const runtime::RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("was cut"), std::string::npos) << error.what();
  }
  running->end(0);
  EXPECT_EQ(runner.run(registry.waitForEnd("R", running)).code, 0);
}

// A release waits for the readers of the process's output (until they have
// taken it all, or a stop's grace ended): on the worker pool, a few readers that never read would hold every
// thread that serves calls.
TEST(ProcessRegistryTest, ReleasesRunOnNoThreadThatServesCalls) {
  CoroutineRunner runner;
  ProcessRegistry registry;
  struct Case {
    const char* name;
    bool started;
  };
  for (const Case c : {Case{"watched", true}, Case{"withdrawn", false}}) {
    SCOPED_TRACE(c.name);
    auto process = std::make_shared<ReleaseWatchingProcess>();
    std::future<bool> releasedOnPool = process->releasedOnPool.get_future();
    runner.run(registry.add(c.name, process));
    if (c.started) {
      ASSERT_EQ(runner.run(registry.claim(c.name)), process);
      runner.run(registry.releaseWhenEnded(c.name));
      EXPECT_EQ(runner.run(registry.waitForEnd(c.name, process)).code, 3);
    } else {
      runner.run(withdrawAndRelease(registry, c.name));
    }
    ASSERT_EQ(releasedOnPool.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(releasedOnPool.get());
  }
}

}  // namespace
}  // namespace mirn
