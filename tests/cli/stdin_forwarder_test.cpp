// The tool's input forwarding passes on everything its input holds, in
// order, however it comes (in bursts with pauses, or all there before the
// forwarding starts), and then the input's end.
#include "cli/session/stdin_forwarder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <semaphore>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipe_ends.h"

namespace mirn::cli {
namespace {

using mirn::testing::makePipe;

// An input for the forwarder and the test's end of it.
struct Input {
  // What the forwarder reads from.
  UniqueFd source;
  // Where the test writes; closing it ends the input.
  UniqueFd writer;
};

Input pipeInput() {
  auto [read, write] = makePipe();
  return {std::move(read), std::move(write)};
}

Input socketInput() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// A terminal that passes every byte as it is; its end is its other side's
// close.
Input terminalInput() {
  int master = -1;
  int terminal = -1;
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&master, &terminal, nullptr, &raw, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "openpty");
  }
  return {UniqueFd(terminal), UniqueFd(master)};
}

// What `from` holds until its end or up to `most` bytes. A generous bound on
// each wait makes a broken forwarding fail instead of hang.
std::string readToEnd(int from, std::size_t most = std::string::npos) {
  std::string received;
  std::array<char, 65536> buffer{};
  while (received.size() < most) {
    pollfd watched{from, POLLIN, 0};
    if (::poll(&watched, 1, 30000) <= 0) break;
    const ssize_t count = ::read(from, buffer.data(), std::min(buffer.size(), most - received.size()));
    if (count <= 0) break;
    received.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return received;
}

// `size` bytes that differ from those of the burst before and after.
std::string burst(int number, std::size_t size) {
  std::string bytes;
  for (std::size_t index = 0; bytes.size() < size; ++index) bytes += std::to_string(number * 1000003 + index) + ",";
  bytes.resize(size);
  return bytes;
}

struct BurstCase {
  const char* name;
  std::function<Input()> input;
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.name; }

class ForwardingInBursts : public ::testing::TestWithParam<BurstCase> {};

// Bursts larger than the pipes hold, each written once the one before has
// come through, so the forwarder waits for more between them; then the end.
TEST_P(ForwardingInBursts, PassesOnEveryBurstAndTheEnd) {
  Input input = GetParam().input();
  // The writer's waits are bounded by poll() below.
  ASSERT_EQ(::fcntl(input.writer.get(), F_SETFL, ::fcntl(input.writer.get(), F_GETFL) | O_NONBLOCK), 0);
  auto [received, process] = makePipe();
  StdinForwarder forwarder(input.source.get(), std::move(process), StdinForwarder::InputEnd::close);

  constexpr int kBursts = 5;
  constexpr std::size_t kBurstSize = 200000;
  std::counting_semaphore<kBursts> cameThrough(0);
  std::thread writer([&] {
    for (int number = 0; number < kBursts; ++number) {
      const std::string bytes = burst(number, kBurstSize);
      for (std::size_t done = 0; done < bytes.size();) {
        pollfd room{input.writer.get(), POLLOUT, 0};
        if (::poll(&room, 1, 30000) <= 0) return;
        const ssize_t written = ::write(input.writer.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EAGAIN) continue;
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
      }
      if (!cameThrough.try_acquire_for(std::chrono::seconds(30))) return;
    }
    input.writer.reset();
  });
  for (int number = 0; number < kBursts; ++number) {
    EXPECT_TRUE(readToEnd(received.get(), kBurstSize) == burst(number, kBurstSize)) << "burst " << number;
    cameThrough.release();
  }
  writer.join();
  EXPECT_EQ(readToEnd(received.get()).size(), 0u) << "more than was written";
  // The pipe ended: the poll() above found its end, not its bound.
  pollfd ended{received.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the input's end was not passed on";
}

INSTANTIATE_TEST_SUITE_P(Inputs, ForwardingInBursts,
                         ::testing::Values(BurstCase{"Pipe", pipeInput}, BurstCase{"Socket", socketInput},
                                           BurstCase{"Terminal", terminalInput}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WrittenCase {
  const char* name;
  // An input holding `text` whose writers have all gone.
  std::function<UniqueFd(const std::filesystem::path& folder, const std::string& text)> input;
};

void PrintTo(const WrittenCase& c, std::ostream* out) { *out << c.name; }

class ForwardingWhatWasWritten : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(ForwardingWhatWasWritten, PassesItOnAndTheEnd) {
  const std::filesystem::path folder = std::filesystem::path(::testing::TempDir()) /
                                       ("stdin-forwarder-" + std::to_string(::getpid()) + "-" + GetParam().name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string text = burst(7, 30000);
  const UniqueFd source = GetParam().input(folder, text);
  auto [received, process] = makePipe();
  {
    StdinForwarder forwarder(source.get(), std::move(process), StdinForwarder::InputEnd::close);
    EXPECT_TRUE(readToEnd(received.get()) == text);
    pollfd ended{received.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the input's end was not passed on";
  }
  std::filesystem::remove_all(folder);
}

UniqueFd writtenPipe(const std::filesystem::path&, const std::string& text) {
  auto [read, write] = makePipe();
  EXPECT_EQ(::write(write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return std::move(read);
}

// Its reader opened it while a writer was there, as a shell's `< fifo`
// does, and the writer has gone since.
UniqueFd writtenFifo(const std::filesystem::path& folder, const std::string& text) {
  const std::string path = (folder / "input").string();
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const UniqueFd writer(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

UniqueFd writtenFile(const std::filesystem::path& folder, const std::string& text) {
  const std::string path = (folder / "input").string();
  const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::write(writer.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

INSTANTIATE_TEST_SUITE_P(Inputs, ForwardingWhatWasWritten,
                         ::testing::Values(WrittenCase{"Pipe", writtenPipe}, WrittenCase{"Fifo", writtenFifo},
                                           WrittenCase{"File", writtenFile}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirn::cli
