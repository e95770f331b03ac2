// Commands in a running container on the runtime double: the lookup by exact
// name, the output and exit code, and what failures leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "container_service_fixture.h"
#include "instance_lifecycle_fixture.h"
#include "engine/container_service/exec.h"
#include "instance_samples.h"
#include "platform/exception_text.h"
#include "runtime/errors.h"

namespace mirn::testing {
namespace {

using runtime::RuntimeError;
using runtime::RuntimeErrorCode;
using runtime::testing::ProcessScript;

// The result only views the text's own bytes. It may be used while that storage lives, which for a
// temporary string is until the end of the full expression it is written in.
std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// One round starts the reader before the writer thread exists, the other after that thread has
// been joined. Both must give the same text, whether data() has to wait for the end or finds it
// already there.
TEST(PipeAccumulatorTest, TheReaderGetsEverythingWrittenBeforeTheEndOnce) {
  CoroutineRunner runner;
  for (const bool readerFirst : {true, false}) {
    SCOPED_TRACE(readerFirst ? "reader waits first" : "reader comes after the end");
    auto accumulator = std::make_shared<ContainerService::PipeAccumulator>();
    std::future<std::optional<std::string>> data;
    if (readerFirst) data = asio::co_spawn(runner.context(), accumulator->data(), asio::use_future);
    std::thread writer([&] {
      accumulator->write(bytesOf("one "));
      // An empty write in the middle must not pass for the end of the output: "two" still has to
      // arrive.
      accumulator->write(bytesOf(""));
      accumulator->write(bytesOf("two"));
      accumulator->close();
      // Neither a second close nor a write after it may throw, because an exception that leaves
      // this thread would end the whole test program. The late text must not reach the reader
      // either.
      accumulator->close();
      accumulator->write(bytesOf(" after the end"));
    });
    // Joined before the late reader is spawned, so in that round every write and both closes are
    // over when data() is first called.
    writer.join();
    if (!readerFirst) data = asio::co_spawn(runner.context(), accumulator->data(), asio::use_future);
    EXPECT_EQ(data.get(), "one two");
  }
}

// A stream is given back whole or not at all: up to and including the bound data() returns the
// text, and one byte more turns the result into nullopt. The writes past the bound must still
// succeed, since an exception from one of them would fail the test.
TEST(PipeAccumulatorTest, OutputPastTheBoundIsReadAndDroppedAsAWhole) {
  constexpr std::size_t kBound = ContainerService::PipeAccumulator::kMaxBytes;
  struct Case {
    std::string name;
    std::size_t written;
    bool kept;
  };
  CoroutineRunner runner;
  for (const Case& c : {Case{"just under", kBound - 1, true}, Case{"exactly the bound", kBound, true},
                        Case{"one byte over", kBound + 1, false}, Case{"four times the bound", 4 * kBound, false}}) {
    SCOPED_TRACE(c.name);
    auto accumulator = std::make_shared<ContainerService::PipeAccumulator>();
    // The chunk is 65533 bytes so that the writes do not line up with the bound. For a bound of 16
    // MiB, 256 whole chunks make 16776448 bytes and the last write carries the remaining 768, or
    // 769 in the case one byte over, which crosses the bound inside a write.
    const std::string chunk(64 * 1024 - 3, 'o');
    for (std::size_t written = 0; written < c.written; written += chunk.size()) {
      // substr cuts its count to what the chunk holds, so each write is a full chunk except the
      // last, which brings the total to exactly c.written.
      accumulator->write(bytesOf(std::string_view(chunk).substr(0, c.written - written)));
    }
    accumulator->close();
    const std::optional<std::string> data = runner.run(accumulator->data());
    ASSERT_EQ(data.has_value(), c.kept);
    if (c.kept) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of many
      // megabytes.
      EXPECT_TRUE(*data == std::string(c.written, 'o'));
    }
  }
}

// The caller went: what was kept goes, and every later write fails as a
// pipe's does whose reader has gone, so the runtime closes the process's end.
TEST(PipeAccumulatorTest, AnAbandonedOneKeepsNothingAndFailsEveryLaterWrite) {
  CoroutineRunner runner;
  auto accumulator = std::make_shared<ContainerService::PipeAccumulator>();
  // One byte over the bound, so the accumulator has already dropped its output when the caller
  // goes.
  accumulator->write(bytesOf(std::string(ContainerService::PipeAccumulator::kMaxBytes + 1, 'o')));
  accumulator->abandon();
  try {
    // Only a std::system_error is caught here. Any other exception leaves the test body and fails
    // the test.
    accumulator->write(bytesOf("more"));
    ADD_FAILURE() << "a write after the caller went succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::broken_pipe);
  }
  accumulator->close();
  // An empty string and not nullopt: abandoning also clears the overflow that the first write
  // caused.
  EXPECT_EQ(runner.run(accumulator->data()), "");
}

// Works on an instance that is seeded as running instead of being installed and started. The
// service's list of running containers is filled by hand with handles from the runtime double, so
// a test controls exactly what the lookup can find.
class ExecTest : public ContainerServiceFixture {
 protected:
  void SetUp() override {
    start();
    AppInstance instance = sampleInstance(kInstance, InstanceState::running);
    instance.containerStates = {{"web", ContainerState::running}, {"db", ContainerState::running}};
    peer->seedInstance(instance);
    manager_ = fakeRuntime->createManager(nullptr, fakeRuntime->createNetwork());
    // The handle for `db` comes first, so a lookup that simply took the first handle would fail
    // the tests that ask for `web`. Each id joins the instance id and the container name with a
    // dash.
    peer->setRunningContainers(kInstance, {makeContainer("i-1-db"), makeContainer("i-1-web")});
  }

  // Only creates the container in the double. It counts as running for the service because SetUp
  // passes the handle to setRunningContainers.
  std::shared_ptr<runtime::ContainerHandle> makeContainer(const std::string& id) {
    return manager_->createContainer(id, runtime::testing::makeRecord("web:1"),
                                     runtime::Mount::block("/rootfs.ext4", "ext4", "/"), true, {});
  }

  // Scripts every process that the next exec in container `web` makes.
  void scriptWeb(std::function<void(ProcessScript&)> script) {
    fakeRuntime->container("i-1-web").scriptExec = std::move(script);
  }

  // The text of the error `work` throws, or "" when it succeeds.
  std::string failureOf(asio::awaitable<ExecResult> work) {
    // Catches every type, as the failures compared here come both from the runtime and from the
    // service. An error with an empty text would look like success, so callers compare with a text
    // that is not empty.
    try {
      run(std::move(work));
    } catch (...) {
      return exceptionText(std::current_exception());
    }
    return "";
  }

  // Takes the last entry of processIds() as the newest process. Before the first one it returns an
  // empty id, which lets a poll ask for a record that does not exist yet.
  std::string lastProcessId() const {
    const auto ids = fakeRuntime->processIds();
    return ids.empty() ? std::string() : ids.back();
  }

  std::shared_ptr<runtime::ContainerManager> manager_;
};

TEST_F(ExecTest, RunningContainersAreFoundByTheirExactName) {
  struct Case {
    std::string instance;
    std::string container;
    std::optional<std::string> handleId;
  };
  // Another case, a prefix and an unknown name must find nothing. "i" with "1-web" joins to
  // "i-1-web", the id of a handle that does exist, so a lookup that only compared joined ids would
  // wrongly find it.
  const std::vector<Case> cases = {
      {kInstance, "web", "i-1-web"},
      {kInstance, "db", "i-1-db"},
      {kInstance, "Web", std::nullopt},
      {kInstance, "we", std::nullopt},
      {kInstance, "cache", std::nullopt},
      {"i-2", "web", std::nullopt},
      {"i", "1-web", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance + " / " + c.container);
    const auto handle = run(service->runningContainer(c.instance, c.container));
    if (c.handleId) {
      ASSERT_TRUE(handle);
      EXPECT_EQ(handle->id(), *c.handleId);
    } else {
      EXPECT_FALSE(handle);
    }
  }
}

TEST_F(ExecTest, CommandsWithoutARunningContainerFailNamingIt) {
  // A stopped instance whose template has `web` has no running containers.
  peer->seedInstance(sampleInstance("i-2"));
  // A name in the wrong case, a container the instance lacks, a stopped instance and an unknown
  // instance all fail with the same wording, so the text does not tell which of them it was.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kInstance, "Web"}, {kInstance, "cache"}, {"i-2", "web"}, {"nobody", "web"}};
  for (const auto& [instance, container] : cases) {
    SCOPED_TRACE(instance + " / " + container);
    try {
      run(service->execCommand(instance, container, {"true"}));
      ADD_FAILURE() << "ran";
    } catch (const ContainerService::ExecError& error) {
      const std::string expected =
          "Container '" + container + "' not found or not running for instance '" + instance + "'";
      EXPECT_EQ(std::string(error.what()), expected);
      EXPECT_EQ(error.message(), expected);
    }
  }
  // The lookup fails before the runtime is asked for anything, so none of the calls made a
  // process.
  EXPECT_TRUE(fakeRuntime->processIds().empty());
}

TEST_F(ExecTest, OutputAndExitCodeComeBackWholeUpToTheBound) {
  struct Case {
    std::string name;
    std::int32_t exitCode;
    std::string stdoutBytes;
    std::string stderrBytes;
    ExecResult expected;
  };
  // 5242897 bytes: the odd 17 keep the size from being a multiple of a usual buffer size, so a
  // lost last piece would show.
  const std::string large(5 * 1024 * 1024 + 17, 'x');
  constexpr std::size_t kBound = ContainerService::PipeAccumulator::kMaxBytes;
  // The bound holds for each stream by itself: both may reach it in one call. Bytes that are not
  // valid UTF-8 come back as U+FFFD, so "\xff" becomes "\xef\xbf\xbd", and in "\xc3(" only the
  // lead byte is replaced while the bracket stays. The literals are split before "b" because it
  // would otherwise be read as another digit of the hex escape.
  const std::vector<Case> cases = {
      {"success", 0, "ok\n", "", {0, "ok\n", ""}},
      {"only stderr, exit 3", 3, "", "went wrong\n", {3, "", "went wrong\n"}},
      {"several megabytes", 0, large, "", {0, large, ""}},
      {"both streams at the bound", 2, std::string(kBound, 'o'), std::string(kBound, 'e'),
       {2, std::string(kBound, 'o'), std::string(kBound, 'e')}},
      {"invalid UTF-8", 1, "a\xff" "b", "\xc3(", {1, "a\xef\xbf\xbd" "b", "\xef\xbf\xbd("}},
      {"multi-byte text", 0, "gr\xc3\xbc\xc3\x9f", "", {0, "gr\xc3\xbc\xc3\x9f", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptWeb([&c](ProcessScript& script) {
      script.exitCode = c.exitCode;
      script.stdoutBytes = c.stdoutBytes;
      script.stderrBytes = c.stderrBytes;
    });
    EXPECT_EQ(run(service->execCommand(kInstance, "web", {"sh", "-c", "echo ok"})), c.expected);
    const auto process = fakeRuntime->processRecord(lastProcessId());
    ASSERT_TRUE(process);
    EXPECT_TRUE(process->removed);
    // A command that succeeds has its process removed too, and exactly once.
    EXPECT_EQ(process->removeCalls, 1);
  }
}

// A reply cannot carry it: the command still runs to its end, and the call
// fails rather than return part of its output.
TEST_F(ExecTest, OutputPastTheBoundFailsTheCallNamingTheStreamAndExitCode) {
  struct Case {
    std::string name;
    std::size_t stdoutBytes;
    std::size_t stderrBytes;
    std::string failure;
  };
  constexpr std::size_t kBound = ContainerService::PipeAccumulator::kMaxBytes;
  const std::string ending = ", more than a reply carries: it ran to its end (exit code 2) and its output was dropped. "
                             "An interactive exec streams output of any size.";
  // Each stream is measured alone: the 3 or 5 bytes on the other one do not matter. When both are
  // over the bound, the text names only standard output. The exit code 2 in it comes from the
  // script below, which shows that the process's end was awaited.
  const std::vector<Case> cases = {
      {"standard output", kBound + 1, 3, "The command wrote more than 16 MiB to its standard output" + ending},
      {"standard error", 5, 2 * kBound, "The command wrote more than 16 MiB to its standard error" + ending},
      {"both", 2 * kBound, kBound + 1, "The command wrote more than 16 MiB to its standard output" + ending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptWeb([&c](ProcessScript& script) {
      script.exitCode = 2;
      script.stdoutBytes = std::string(c.stdoutBytes, 'o');
      script.stderrBytes = std::string(c.stderrBytes, 'e');
    });
    EXPECT_EQ(failureOf(service->execCommand(kInstance, "web", {"cat", "big"})), c.failure);
    const auto process = fakeRuntime->processRecord(lastProcessId());
    ASSERT_TRUE(process);
    // The failed call still cleans up after itself: the process is gone from the runtime.
    EXPECT_TRUE(process->removed);
  }
}

TEST_F(ExecTest, TheProcessGetsOnlyItsArgumentsAndOutputs) {
  // The blank, the "$" and the "*" must reach the process as they are. No shell stands between, so
  // nothing is split or expanded.
  const std::vector<std::string> command = {"ls", "-la", "a b", "$HOME", "*"};
  run(service->execCommand(kInstance, "web", command));

  const std::string id = lastProcessId();
  // The process id has the form of a random UUID in upper case: the 4 is the version digit, and
  // the digit after the next dash is one of 8, 9, A or B for the variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << id;
  const auto process = fakeRuntime->processRecord(id);
  ASSERT_TRUE(process);
  EXPECT_EQ(process->containerId, "i-1-web");
  EXPECT_EQ(process->configuration.args, command);
  EXPECT_FALSE(process->configuration.terminal);
  EXPECT_FALSE(process->configuration.stdinStream);
  ASSERT_TRUE(process->configuration.stdoutWriter);
  ASSERT_TRUE(process->configuration.stderrWriter);
  // One writer for both streams would mix them, and the result could no longer tell output from
  // errors.
  EXPECT_NE(process->configuration.stdoutWriter, process->configuration.stderrWriter);
  // Environment, folder and user are the container's defaults.
  const auto container = fakeRuntime->containerRecord("i-1-web");
  EXPECT_EQ(process->configuration.env, container->configuration.process.env);
  EXPECT_EQ(process->configuration.cwd, container->configuration.process.cwd);
  EXPECT_EQ(process->configuration.user, container->configuration.process.user);
}

TEST_F(ExecTest, FailuresRemoveTheProcessOrLeaveTheResult) {
  struct Case {
    // Also the failure's text.
    std::string name;
    // Points at the failure slot of the script that the row fills, so one loop body can set any of
    // the three.
    std::exception_ptr ProcessScript::*failure;
    bool fails;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"start failed", &ProcessScript::startFailure, true, true},
      {"wait failed", &ProcessScript::waitFailure, true, true},
      // The command ran: a failed removal is only logged.
      {"remove failed", &ProcessScript::removeFailure, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row scripts output and an exit code as well. They matter in the row whose removal
    // fails, where the call must return them as if nothing had happened.
    scriptWeb([&c](ProcessScript& script) {
      script.stdoutBytes = "out";
      script.exitCode = 4;
      script.*c.failure = std::make_exception_ptr(RuntimeError(RuntimeErrorCode::internal, c.name));
    });
    if (c.fails) {
      EXPECT_EQ(failureOf(service->execCommand(kInstance, "web", {"true"})), c.name);
    } else {
      EXPECT_EQ(run(service->execCommand(kInstance, "web", {"true"})), (ExecResult{4, "out", ""}));
    }
    const auto process = fakeRuntime->processRecord(lastProcessId());
    ASSERT_TRUE(process);
    // Removal is tried once in every row, also when that try is the thing that fails. It is not
    // repeated.
    EXPECT_EQ(process->removeCalls, 1);
    EXPECT_EQ(process->removed, c.removed);
  }
}

TEST_F(ExecTest, AFailedExecPassesItsErrorOn) {
  // This failure comes when the process is to be made, before there is one, so there is nothing to
  // remove. Its text must arrive without any wrapping.
  fakeRuntime->container("i-1-web").execFailure =
      std::make_exception_ptr(RuntimeError(RuntimeErrorCode::invalidState, "container is not running"));
  EXPECT_EQ(failureOf(service->execCommand(kInstance, "web", {"true"})), "container is not running");
  EXPECT_TRUE(fakeRuntime->processIds().empty());
}

TEST_F(ExecTest, ACommandThatNeverEndsIsWaitedForWithoutALimit) {
  scriptWeb([](ProcessScript& script) {
    script.neverExits = true;
    script.stdoutBytes = "started\n";
  });
  // Spawned and not run, because run() would wait here for a process that does not end by itself.
  auto exec = spawn(service->execCommand(kInstance, "web", {"sleep", "infinity"}));
  // The record is missing until the exec has made its process, so the poll checks for it before it
  // reads `started`.
  eventually([&] {
    const auto process = fakeRuntime->processRecord(lastProcessId());
    return process && process->started;
  });
  // Meanwhile the service goes on serving.
  EXPECT_EQ(run(service->listInstances()).size(), 1u);
  // A wait of zero only asks whether the future is ready: the exec must still be pending after the
  // service has answered another call.
  EXPECT_EQ(exec.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Ending the process from outside is what completes the exec. Its code is passed on unchanged,
  // with the output written until then.
  fakeRuntime->endProcess(lastProcessId(), 137);
  EXPECT_EQ(exec.get(), (ExecResult{137, "started\n", ""}));
}

class ExecBesideStopsTest : public InstanceLifecycleFixture {};

// If each waiting command kept a thread, this many would use up a pool and the stop of the other
// instance would never get its turn.
TEST_F(ExecBesideStopsTest, CommandsThatNeverEndDoNotHoldUpAStopOfAnotherInstance) {
  // More than the worker pool or the runtime pool has threads.
  const std::size_t commands = std::max<std::size_t>({4u, std::thread::hardware_concurrency(), 8u}) + 1;
  const std::string compose = "services:\n  web:\n    image: registry.example.com/web:1\n";
  install(compose, "", "busy");
  install(compose, "", "other");
  run(service->startInstance("busy"));
  run(service->startInstance("other"));
  fakeRuntime->container("busy-web").scriptExec = [](ProcessScript& script) { script.neverExits = true; };

  std::vector<std::future<ExecResult>> execs;
  for (std::size_t i = 0; i < commands; ++i) execs.push_back(spawn(service->execCommand("busy", "web", {"yes"})));
  // Counts only the processes of `busy-web` that have started, as a process that is made but not
  // started does not show that its command is being waited for.
  auto startedProcesses = [&] {
    const auto ids = fakeRuntime->processIds();
    return std::ranges::count_if(ids, [&](const std::string& id) {
      const auto process = fakeRuntime->processRecord(id);
      return process && process->containerId == "busy-web" && process->started;
    });
  };
  // All commands must be under way before the stop, or the stop could slip in while threads are
  // still free.
  eventually([&] { return static_cast<std::size_t>(startedProcesses()) == commands; });

  EXPECT_EQ(run(service->stopInstance("other")).state, InstanceState::stopped);

  // The processes never exit by themselves, so without this the get() calls below would wait
  // forever.
  for (const std::string& id : fakeRuntime->processIds()) {
    if (fakeRuntime->processRecord(id)->containerId == "busy-web") fakeRuntime->endProcess(id, 0);
  }
  for (auto& exec : execs) EXPECT_EQ(exec.get().exitCode, 0);
}

}  // namespace
}  // namespace mirn::testing
