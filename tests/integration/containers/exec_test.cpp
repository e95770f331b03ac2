// Processes run in running containers: pipes and terminals, waits, signals,
// removal, and what they inherit from the container.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "containers/exec_support.h"
#include "runtime/errors.h"
#include "runtime/linux/sha256.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;
using testing::CollectingWriter;
using testing::ContainerTest;
using testing::PipeReaderStream;
using testing::runInContainer;
namespace fs = std::filesystem;

// Runs `call` and answers the code of the RuntimeError it throws, or nothing when it returns
// normally. Comparing the result with a code therefore also fails when the call wrongly succeeds.
// An exception of another type passes through to the test.
template <class Call>
std::optional<RuntimeErrorCode> errorCodeOf(Call call) {
  try {
    call();
  } catch (const RuntimeError& error) {
    return error.code();
  }
  return std::nullopt;
}

// One row of the table below. `name` is both the trace label and the id of the process, and
// `configure` may be empty when the row takes the container's defaults.
struct ExecCase {
  const char* name;
  std::vector<std::string> args;
  std::string input;
  ConfigureProcess configure;
  int exitCode;
  std::string out;
  std::string err;
};

// The main process of the test containers runs as root in /www with the
// image's PATH=/bin.
const ExecCase kExecCases[] = {
    {"ExitCodeAndStreamsApart", {"sh", "-c", "echo out; echo err >&2; exit 7"}, "", {}, 7, "out\n", "err\n"},
    {"StdinReachesTheProcess", {"busybox", "wc", "-l"}, "one\ntwo\n", {}, 0, "2\n", ""},
    {"DefaultsOfTheMainProcess", {"sh", "-c", "echo $PATH; busybox pwd; id -u"}, "", {}, 0, "/bin\n/www\n0\n", ""},
    {"SettingsOfTheCallback",
     {"sh", "-c", "echo $GREETING $PATH; busybox pwd; id -u; id -g"},
     "",
     [](ProcessConfiguration& configuration) {
       // Added beside the variables already there rather than in place of them: the row expects
       // "hello /bin", so PATH must survive.
       configuration.env.push_back("GREETING=hello");
       configuration.cwd = "/tmp";
       // The user and group ids differ, so a mix-up of the two would show in the output of `id -u`
       // and `id -g`.
       configuration.user.uid = 33;
       configuration.user.gid = 50;
     },
     0,
     "hello /bin\n/tmp\n33\n50\n",
     ""},
};

// Runs its tests once for each OCI runtime named in the instantiation below, against a container
// booted anew for each test.
class ExecTableTest : public ContainerTest, public ::testing::WithParamInterface<OciRuntimeKind> {
 protected:
  LinuxRuntimeOptions options() override {
    auto options = ContainerTest::options();
    options.ociRuntime = GetParam();
    return options;
  }

  void SetUp() override {
    ContainerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the boot
    // would still run.
    if (IsSkipped()) return;
    // The main process only has to outlive the test, since the processes under test run beside it.
    container_ = boot("exec-1-box", {"sleep", "1000"}).handle;
  }

  std::shared_ptr<ContainerHandle> container_;
};

TEST_P(ExecTableTest, RunsEachCase) {
  // The rows share one container, so what a row leaves in it is there for the rows after it.
  for (const ExecCase& execCase : kExecCases) {
    SCOPED_TRACE(execCase.name);
    const auto outcome = runInContainer(*container_, execCase.name, execCase.args, execCase.input, execCase.configure);
    EXPECT_EQ(outcome.exitCode, execCase.exitCode);
    EXPECT_EQ(outcome.out, execCase.out);
    EXPECT_EQ(outcome.err, execCase.err);
  }
}

TEST_P(ExecTableTest, EightMebibytesArriveIntact) {
  // The checksum travels on standard error and the blob alone on standard output. What dd reports
  // is thrown away, as it would otherwise come before the checksum.
  const auto outcome = runInContainer(
      *container_, "blob",
      {"sh", "-c",
       "busybox dd if=/dev/urandom of=/tmp/blob bs=1048576 count=8 2>/dev/null && busybox sha256sum /tmp/blob >&2 && "
       "cat /tmp/blob"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out.size(), 8u << 20);
  // `sha256sum` prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest. `Sha256::of` answers with the "sha256:" prefix, which is added here to match.
  EXPECT_EQ("sha256:" + outcome.err.substr(0, 64), Sha256::of(outcome.out));
}

TEST_P(ExecTableTest, MissingProgramFailsTheStart) {
  // crun and runc both refuse the exec with a text that names the program
  // before any process runs, so the start fails; the exit is never 127.
  const auto process = container_->exec("missing", [](ProcessConfiguration& configuration) {
    configuration.args = {"no-such-program"};
  });
  try {
    process->start();
    // FAIL returns from the test, so the removal below is reached only when the start threw.
    FAIL() << "a missing program started";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::internal);
    EXPECT_NE(std::string(error.what()).find("no-such-program"), std::string::npos) << error.what();
  }
  // A process whose start failed still has to be removable without an error.
  process->remove();
}

TEST_P(ExecTableTest, SignalsReachTheProcess) {
  const auto sleeper = container_->exec("sleeper", [](ProcessConfiguration& configuration) {
    configuration.args = {"sleep", "100"};
  });
  sleeper->start();
  sleeper->kill(SIGTERM);
  // An end by a signal is reported as 128 plus its number: SIGTERM is 15, so 143.
  EXPECT_EQ(sleeper->wait().code, 143);
  sleeper->remove();

  const auto out = std::make_shared<CollectingWriter>();
  const auto trapper = container_->exec("trapper", [&](ProcessConfiguration& configuration) {
    configuration.args = {"sh", "-c", "trap 'exit 9' HUP; echo ready; while true; do sleep 1; done"};
    configuration.stdoutWriter = out;
  });
  trapper->start();
  // The shell prints "ready" after it has set the trap. A SIGHUP sent earlier could end it by the
  // signal's default action, with 129 instead of 9.
  ASSERT_TRUE(out->waitFor("ready"));
  trapper->kill(SIGHUP);
  EXPECT_EQ(trapper->wait().code, 9);
  trapper->remove();

  // A shell that waits for its command, without a terminal: the command is
  // told too, as a key's signal at a terminal reaches its whole foreground
  // job, and the shell ends with it.
  const auto waiter = container_->exec("waiter", [](ProcessConfiguration& configuration) {
    configuration.args = {"sh", "-c", "sleep 4322; echo after"};
  });
  waiter->start();
  // The whole command line is compared, so the shell, whose own line merely contains these words,
  // does not count as the sleep.
  const auto sleeps = [&] { return testing::runsInContainer(*container_, "sleep 4322"); };
  // Up to 500 pauses of 20 ms, about 10 seconds besides the time of the queries. The signal must
  // not be sent before the shell has started its command.
  for (int attempt = 0; attempt < 500 && !sleeps(); ++attempt) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sleeps());
  waiter->kill(SIGINT);
  // Stays empty if the wait throws. `value_or` then gives -1, so the check below fails instead of
  // reading an empty optional.
  std::optional<ExitStatus> status;
  EXPECT_NO_THROW(status = waiter->wait(60)) << "the shell's command outlived the interrupt";
  // 128 plus 2, the number of SIGINT.
  EXPECT_EQ(status.value_or(ExitStatus{-1}).code, 130);
  for (int attempt = 0; attempt < 500 && sleeps(); ++attempt) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sleeps());
  waiter->remove();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ExecTableTest, ::testing::Values(OciRuntimeKind::crun, OciRuntimeKind::runc),
                         [](const auto& info) { return info.param == OciRuntimeKind::crun ? "crun" : "runc"; });

// The tests that need no table of runtimes: they use the base fixture's options as they are.
class ExecTest : public ContainerTest {
 protected:
  void SetUp() override {
    ContainerTest::SetUp();
    if (IsSkipped()) return;
    container_ = boot("exec-2-box", {"sleep", "1000"}).handle;
  }

  // Sets the arguments first and then calls `extra`, which can therefore override them. The
  // callback captures by reference and moves `args` away, so it is good for one call, made before
  // this function returns.
  std::shared_ptr<ProcessHandle> exec(const std::string& id, std::vector<std::string> args,
                                      const ConfigureProcess& extra = {}) {
    return container_->exec(id, [&](ProcessConfiguration& configuration) {
      configuration.args = std::move(args);
      if (extra) extra(configuration);
    });
  }

  std::shared_ptr<ContainerHandle> container_;
};

TEST_F(ExecTest, TimedOutWaitLeavesTheProcessAndRemoveKillsIt) {
  const auto sleeper = exec("sleeper", {"sleep", "4321"});
  sleeper->start();
  try {
    sleeper->wait(1);
    FAIL() << "the wait did not time out";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.code(), RuntimeErrorCode::timeout);
    EXPECT_STREQ(error.what(), "Process sleeper did not exit within 1 seconds");
  }
  // The sleep's odd length sets it apart from the other sleeps in these tests, as the host lookup
  // is not limited to this container.
  EXPECT_TRUE(testing::runsOnHost({"sleep", "4321"}));
  EXPECT_TRUE(testing::runsInContainer(*container_, "sleep 4321"));

  sleeper->remove();
  // Checked at once, without polling: `remove` must not return before the process is gone.
  EXPECT_FALSE(testing::runsOnHost({"sleep", "4321"}));
  EXPECT_FALSE(testing::runsInContainer(*container_, "sleep 4321"));
  EXPECT_EQ(errorCodeOf([&] { sleeper->remove(); }), RuntimeErrorCode::notFound);
  EXPECT_EQ(errorCodeOf([&] { sleeper->wait(); }), RuntimeErrorCode::notFound);

  // The id is free again.
  const auto again = exec("sleeper", {"true"});
  again->start();
  EXPECT_EQ(again->wait().code, 0);
}

TEST_F(ExecTest, CallsInTheWrongStateFail) {
  const auto first = exec("twice", {"sleep", "100"});
  // The id is taken as soon as the process is made, even though the first one has not been started
  // yet.
  EXPECT_EQ(errorCodeOf([&] { exec("twice", {"true"}); }), RuntimeErrorCode::invalidState);
  EXPECT_EQ(errorCodeOf([&] { first->wait(); }), RuntimeErrorCode::invalidState);
  first->start();
  // The process runs, but without a terminal there is nothing to resize.
  EXPECT_EQ(errorCodeOf([&] { first->resize(80, 24); }), RuntimeErrorCode::invalidState);
  // 0 and 65 lie just outside the signal numbers 1 to 64.
  EXPECT_EQ(errorCodeOf([&] { first->kill(0); }), RuntimeErrorCode::invalidArgument);
  EXPECT_EQ(errorCodeOf([&] { first->kill(65); }), RuntimeErrorCode::invalidArgument);
  first->remove();
}

TEST_F(ExecTest, OutputNobodyReadsDoesNotBlockTheProcess) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    // 1024 blocks of 1024 bytes make 1 MiB, more than a pipe holds by default. With no writer set,
    // the output must still be drained, or dd would block and the shell would not reach `exit 5`.
    const auto chatty = exec("chatty", {"sh", "-c", "busybox dd if=/dev/zero bs=1024 count=1024; exit 5"},
                             [&](ProcessConfiguration& configuration) { configuration.terminal = terminal; });
    chatty->start();
    EXPECT_EQ(chatty->wait().code, 5);
    chatty->remove();
  }
}

TEST_F(ExecTest, TerminalSizesSignalsAndExitCode) {
  const auto out = std::make_shared<CollectingWriter>();
  const auto in = std::make_shared<PipeReaderStream>();
  const auto shell = exec("shell", {"sh"}, [&](ProcessConfiguration& configuration) {
    configuration.terminal = true;
    configuration.stdinStream = in;
    configuration.stdoutWriter = out;
  });
  shell->start();
  shell->resize(120, 40);
  in->feed("busybox stty size\n");
  // `resize` takes columns and then rows, while `stty size` prints rows first, so 120 by 40 reads
  // "40 120".
  EXPECT_TRUE(out->waitFor("40 120"));
  shell->resize(132, 50);
  in->feed("busybox stty size\n");
  EXPECT_TRUE(out->waitFor("50 132"));
  in->feed("echo term=$TERM\n");
  // The terminal may echo the typed line, but that holds "$TERM" unexpanded, so this text can only
  // come from the command's output.
  EXPECT_TRUE(out->waitFor("term=xterm"));

  in->feed("sleep 100\n");
  while (!testing::runsInContainer(*container_, "sleep 100")) std::this_thread::sleep_for(50ms);
  // The byte of Ctrl-C, which the terminal turns into SIGINT for its foreground job. The loop
  // above makes sure that job is the sleep.
  in->feed("\x03");
  in->feed("echo slept=$?\n");
  // The sleep ended by SIGINT (128 + 2), and the shell itself survived to report it.
  EXPECT_TRUE(out->waitFor("slept=130")) << out->text();

  in->feed("exit 42\n");
  EXPECT_EQ(shell->wait().code, 42);
  shell->remove();
  EXPECT_TRUE(out->closed());
}

TEST_F(ExecTest, TerminalShellLeavingABackgroundJobReturnsItsCode) {
  const auto out = std::make_shared<CollectingWriter>();
  // The background sleep inherits the terminal and outlives the shell, so neither the wait nor the
  // removal may depend on everyone letting go of the terminal.
  const auto shell = exec("leaver", {"sh", "-c", "sleep 100 & echo left; exit 3"},
                          [&](ProcessConfiguration& configuration) {
                            configuration.terminal = true;
                            configuration.stdoutWriter = out;
                          });
  shell->start();
  EXPECT_EQ(shell->wait().code, 3);
  shell->remove();
  EXPECT_TRUE(out->closed());
  EXPECT_NE(out->text().find("left"), std::string::npos);
}

TEST_F(ExecTest, StoppingTheContainerEndsAProcess) {
  const auto sleeper = exec("sleeper", {"sleep", "100"});
  sleeper->start();
  container_->stop();
  const int code = sleeper->wait().code;
  // 143 is an end by SIGTERM and 137 by SIGKILL (128 + 9); the test accepts either.
  EXPECT_TRUE(code == 137 || code == 143) << code;
  sleeper->remove();
  EXPECT_EQ(errorCodeOf([&] { exec("late", {"true"}); }), RuntimeErrorCode::invalidState);
}

TEST_F(ExecTest, ManyAtOnceAndNothingLeaks) {
  // The first run starts the threads that stay (the reaper among them).
  runInContainer(*container_, "warm-up", {"true"});
  const std::size_t descriptorsBefore = testing::openDescriptors();

  std::vector<std::thread> runners;
  // Sized before the threads start, so each writes to an element of its own and the vector does
  // not move under them.
  std::vector<testing::ProcessOutcome> outcomes(20);
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    runners.emplace_back([&, index] {
      // The word after the command string becomes `$0`, so each process prints its own index and
      // mixed-up outputs would show.
      outcomes[index] = runInContainer(*container_, "many-" + std::to_string(index),
                                       {"sh", "-c", "echo $0", std::to_string(index)});
    });
  }
  for (auto& runner : runners) runner.join();
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    EXPECT_EQ(outcomes[index].exitCode, 0);
    EXPECT_EQ(outcomes[index].out, std::to_string(index) + "\n");
  }
  EXPECT_EQ(testing::openDescriptors(), descriptorsBefore);

  const auto listing = runInContainer(*container_, "fds", {"busybox", "ls", "/proc/self/fd"});
  // 0 to 2 are the standard streams and 3 is the folder `ls` itself has open. A further number
  // would be a descriptor leaked into the process.
  EXPECT_EQ(listing.out, "0\n1\n2\n3\n");
}

// A writer whose reader never takes anything, as a client that stopped
// reading: every write waits until it may give up.
class StalledWriter : public Writer {
 public:
  void write(std::span<const std::byte>) override { ADD_FAILURE() << "a write that cannot give up"; }
  // Blocks without a time limit until `giveUp` becomes readable, polling again when a signal
  // interrupts it, and then answers that no byte was taken.
  std::size_t writeUntil(std::span<const std::byte>, int giveUp) override {
    pollfd watched{giveUp, POLLIN, 0};
    while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    return 0;
  }
  void close() override {}
};

// Processes whose container goes while their release is held, and later
// containers of the same name.
class ExecAcrossContainersTest : public ContainerTest {
 protected:
  static constexpr auto kGrace = 1s;

  LinuxRuntimeOptions options() override {
    auto options = ContainerTest::options();
    options.outputDrainGrace = kGrace;
    return options;
  }

  std::shared_ptr<ProcessHandle> exec(ContainerHandle& container, const std::string& id, std::vector<std::string> args,
                                      std::shared_ptr<Writer> out = nullptr) {
    return container.exec(id, [&](ProcessConfiguration& configuration) {
      configuration.args = std::move(args);
      configuration.stdoutWriter = std::move(out);
    });
  }

  // The names in the folder "p" of the container's bundle. A folder that cannot be opened gives an
  // empty set instead of an exception, so a caller has to check that the set holds something
  // before comparing.
  std::set<std::string> processFiles(const std::string& key) const {
    std::set<std::string> names;
    const fs::path folder = fs::path(runtime_->host().bundleFor(ContainerHost::ociIdFor(key))) / "p";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename());
    return names;
  }
};

TEST_F(ExecAcrossContainersTest, TheContainersEndBoundsWhatAStalledReaderHolds) {
  struct Row {
    const char* name;
    std::function<void(const std::shared_ptr<ContainerHandle>&)> end;
  };
  const Row rows[] = {
      {"stop", [](const std::shared_ptr<ContainerHandle>& container) { container->stop(); }},
      {"removal", [&](const std::shared_ptr<ContainerHandle>&) { manager_->deleteContainer("held-box-removal"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The removal row deletes its container by its full name, so a change to this prefix or to the
    // row's name must be made there too.
    const auto container = boot(std::string("held-box-") + row.name, {"sleep", "1000"}).handle;
    // A background job writes far more than the pipe holds, as `less` left
    // open meets it: the pump waits on the reader, the process has ended.
    const auto writer = exec(*container, "writer", {"sh", "-c", "(busybox seq 1 300000 &); exit 3"},
                             std::make_shared<StalledWriter>());
    writer->start();
    // The shell's code arrives although its background job's output, about 2 MB, is still stuck
    // behind the reader.
    EXPECT_EQ(writer->wait().code, 3);
    row.end(container);

    // Its output flows at its reader's pace no more: the release ends within
    // the grace (run where a release that waits for good cannot hold the
    // test).
    std::promise<std::string> released;
    // Both outcomes go through the promise: a normal return as "released whole", a RuntimeError as
    // its text.
    std::thread release([&] {
      try {
        writer->remove();
        released.set_value("released whole");
      } catch (const RuntimeError& error) {
        released.set_value(error.what());
      }
    });
    auto outcome = released.get_future();
    // Thirty times the grace, so a slow machine does not fail the test while an endless wait is
    // still caught.
    const bool ended = outcome.wait_for(kGrace * 30) == std::future_status::ready;
    // Meant to free a stuck release, so that the join below can return.
    if (!ended) writer->interrupt();
    // Joined before the assertion: ASSERT_TRUE returns on failure, and destroying a thread not yet
    // joined would end the whole test program.
    release.join();
    ASSERT_TRUE(ended) << "the release waited on the reader after its container had gone";
    EXPECT_EQ(outcome.get(),
              "The output of process writer was cut: its reader had not taken it all when it was stopped");
  }
}

TEST_F(ExecAcrossContainersTest, ALateReleaseLeavesTheFilesOfALaterContainersProcesses) {
  auto first = boot("again-box", {"sleep", "1000"}).handle;
  const auto late = exec(*first, "late", {"true"});
  late->start();
  EXPECT_EQ(late->wait().code, 0);
  // The container goes while `late` has exited but is not yet removed, so its release is still to
  // come.
  manager_->deleteContainer("again-box");
  first.reset();

  // The same name leads to the same bundle folder, which is where a late release could hit the new
  // container's files.
  const auto second = boot("again-box", {"sleep", "1000"}).handle;
  const auto current = exec(*second, "current", {"sleep", "1000"});
  current->start();
  const std::set<std::string> files = processFiles("again-box");
  // Without this check, two empty sets would compare equal below and prove nothing.
  EXPECT_FALSE(files.empty());
  late->remove();
  EXPECT_EQ(processFiles("again-box"), files);
  current->remove();
}

}  // namespace
}  // namespace mirn::runtime
