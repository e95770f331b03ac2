// The runtime's output pump carrying a process's pipe into a client's pipe
// through the engine's descriptor writer: a client that never reads holds it
// only until its stop and grace, which the pump reports as a cut, and a
// client that goes ends the process's stream as a pipeline's reader does.
// The input pump: a terminal whose other side is closed ends its input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <system_error>

#include "engine/fd_process_streams.h"
#include "logic/test_folder.h"
#include "pipe_ends.h"
#include "rpc_harness.h"
#include "runtime/linux/stream_pump.h"

namespace mirn {
namespace {

using namespace std::chrono_literals;
using wire::testing::eventually;
using testing::Pipe;
using testing::makePipe;

// Writes into `fd` until it is full, without blocking; the bytes written.
std::size_t fill(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string chunk(4096, 'y');
  std::size_t written = 0;
  for (ssize_t count; (count = ::write(fd, chunk.data(), chunk.size())) > 0;) written += count;
  return written;
}

int unread(int fd) {
  int count = 0;
  ::ioctl(fd, FIONREAD, &count);
  return count;
}

// The engine ignores SIGPIPE; so do these tests.
class ProcessOutputPumpTest : public ::testing::Test {
 protected:
  ProcessOutputPumpTest() : previous_(::signal(SIGPIPE, SIG_IGN)) {}
  ~ProcessOutputPumpTest() override { ::signal(SIGPIPE, previous_); }

  // The process's pipe, whose read end the pump takes, and the client's,
  // whose write end the engine's writer takes.
  Pipe process_ = makePipe();
  Pipe client_ = makePipe();
  std::shared_ptr<runtime::StopSignal> stop_ = std::make_shared<runtime::StopSignal>();

 private:
  sighandler_t previous_;
};

TEST_F(ProcessOutputPumpTest, AClientThatNeverReadsHoldsThePumpOnlyUntilItsStopAndGrace) {
  // The smallest pipe: the pump's first chunk already fills it.
  ASSERT_GT(::fcntl(client_.read.get(), F_SETPIPE_SZ, 4096), 0);
  runtime::OutputPump pump(std::move(process_.read), std::make_shared<FDWriter>(std::move(client_.write)), stop_,
                           {}, 200ms);
  ASSERT_GT(fill(process_.write.get()), 0u);
  ASSERT_TRUE(eventually([&] { return unread(client_.read.get()) == 4096; }));
  // The pump now waits for a client that takes nothing; a release raises
  // the stop and joins it.
  stop_->raise();
  auto joined = std::async(std::launch::async, [&] { pump.join(); });
  const bool ended = joined.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the pump still waits for its client";
  // Ends a pump that hangs, so the test never does.
  if (!ended) client_.read.reset();
  joined.get();
  // What the client never took was dropped, and said so; the process's
  // pipe is closed.
  EXPECT_TRUE(pump.cut());
  EXPECT_EQ(unread(client_.read.get()), 4096);
  char byte = 'x';
  EXPECT_EQ(::write(process_.write.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ProcessOutputPumpTest, AClientThatGoesClosesTheProcesssStreamAsAPipelineDoes) {
  runtime::OutputPump pump(std::move(process_.read), std::make_shared<FDWriter>(std::move(client_.write)), stop_);
  client_.read.reset();
  // The process writes on: its next write after the failed one gets EPIPE.
  const auto processLearnsIt = [&] {
    const char line[] = "y\n";
    return ::write(process_.write.get(), line, 2) == -1 && errno == EPIPE;
  };
  EXPECT_TRUE(eventually(processLearnsIt));
  pump.join();
  // Nobody is left to miss anything.
  EXPECT_FALSE(pump.cut());
}

// Descriptors of this process whose link reads `target`.
int descriptorCountOn(const std::string& target) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == target) ++count;
  }
  return count;
}

TEST(ProcessInputPumpTest, ATerminalWhoseOtherSideIsClosedTakesNoMoreInput) {
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  // The process's side, opened and closed: the process has gone from it.
  ASSERT_TRUE(UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC)));
  // Far more input than a terminal holds.
  testing::TestFolder folder;
  {
    const UniqueFd file(::open((folder / "input").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    const std::string chunk(64 * 1024, 'y');
    for (int count = 0; count < 16; ++count) ASSERT_EQ(::write(file.get(), chunk.data(), chunk.size()), 64 * 1024);
  }
  auto input = std::make_shared<FDReaderStream>(UniqueFd(::open((folder / "input").c_str(), O_RDONLY | O_CLOEXEC)));
  const auto stop = std::make_shared<runtime::StopSignal>();
  bool ended = false;
  runtime::InputPump pump(input, UniqueFd(::fcntl(master.get(), F_DUPFD_CLOEXEC, 0)), stop, [&] { ended = true; });

  // The pump lets its copy of the master go instead of writing on.
  EXPECT_TRUE(eventually([&] { return descriptorCountOn("/dev/ptmx") == 1; })) << "the pump still writes into the terminal";
  // Ends a pump that spins, so the test never hangs.
  stop->raise();
  pump.stop();
  // The input did not end: it was dropped.
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace mirn
