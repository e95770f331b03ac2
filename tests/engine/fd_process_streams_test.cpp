#include "engine/fd_process_streams.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "coroutine_runner.h"
#include "logic/test_folder.h"
#include "pipe_ends.h"
#include "rpc_harness.h"

namespace mirn {
namespace {

using testing::CoroutineRunner;
using testing::Pipe;
using testing::makePipe;

void writeAll(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::string textOf(const runtime::Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The chunks of `stream` until it ends.
asio::awaitable<std::vector<std::string>> chunksOf(AsyncStream<runtime::Bytes> stream) {
  std::vector<std::string> chunks;
  while (auto chunk = co_await stream.next()) chunks.push_back(textOf(*chunk));
  co_return chunks;
}

std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const std::string& chunk : chunks) text += chunk;
  return text;
}

TEST(FDReaderStreamTest, APipeClosedAtOnceYieldsNothingAndFinishes) {
  CoroutineRunner runner;
  Pipe pipe = makePipe();
  pipe.write.reset();
  FDReaderStream reader(std::move(pipe.read));
  EXPECT_TRUE(runner.run(chunksOf(reader.stream())).empty());
}

TEST(FDReaderStreamTest, DataWrittenBeforeTheStreamComesFirst) {
  CoroutineRunner runner;
  Pipe pipe = makePipe();
  writeAll(pipe.write.get(), "early");
  FDReaderStream reader(std::move(pipe.read));
  auto stream = reader.stream();
  const auto first = runner.run([&]() -> asio::awaitable<std::string> {
    auto chunk = co_await stream.next();
    co_return chunk ? textOf(*chunk) : std::string("<end>");
  }());
  EXPECT_EQ(first, "early");
  writeAll(pipe.write.get(), "late");
  pipe.write.reset();
  EXPECT_EQ(joined(runner.run(chunksOf(std::move(stream)))), "late");
}

TEST(FDReaderStreamTest, CancellingKeepsTheDescriptorOpenAndItsFlags) {
  CoroutineRunner runner;
  Pipe pipe = makePipe();
  const int fd = pipe.read.get();
  const int flagsBefore = ::fcntl(fd, F_GETFL);
  FDReaderStream reader(std::move(pipe.read));
  {
    auto stream = reader.stream();
    stream.cancel();
  }
  EXPECT_EQ(::fcntl(fd, F_GETFL), flagsBefore);

  // A new stream takes over and reads what comes next.
  auto again = reader.stream();
  writeAll(pipe.write.get(), "after");
  pipe.write.reset();
  EXPECT_EQ(joined(runner.run(chunksOf(std::move(again)))), "after");
  EXPECT_EQ(::fcntl(fd, F_GETFL), flagsBefore);
}

TEST(FDReaderStreamTest, ASecondStreamReplacesTheFirst) {
  CoroutineRunner runner;
  Pipe pipe = makePipe();
  FDReaderStream reader(std::move(pipe.read));
  auto first = reader.stream();
  auto second = reader.stream();
  writeAll(pipe.write.get(), "for the second");
  pipe.write.reset();
  EXPECT_TRUE(runner.run(chunksOf(std::move(first))).empty());
  EXPECT_EQ(joined(runner.run(chunksOf(std::move(second)))), "for the second");
}

TEST(FDReaderStreamTest, AFileIsReadToItsEndInBoundedChunks) {
  CoroutineRunner runner;
  testing::TestFolder folder;
  const std::string content(FDReaderStream::kChunkLimit * 2 + 100, 'x');
  {
    const UniqueFd file(::open((folder / "input").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    writeAll(file.get(), content);
  }
  FDReaderStream reader(UniqueFd(::open((folder / "input").c_str(), O_RDONLY | O_CLOEXEC)));
  const auto chunks = runner.run(chunksOf(reader.stream()));
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), FDReaderStream::kChunkLimit);
  EXPECT_EQ(joined(chunks), content);
}

// A process that does not read its input leaves the client's bytes where
// they are: the reader takes a chunk only after the last one was taken.
TEST(FDReaderStreamTest, ReadsAheadOfItsConsumerByOneChunkAtMost) {
  CoroutineRunner runner;
  testing::TestFolder folder;
  constexpr std::size_t kChunk = FDReaderStream::kChunkLimit;
  const std::string content(kChunk * 64, 'z');
  {
    const UniqueFd file(::open((folder / "input").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    writeAll(file.get(), content);
  }
  UniqueFd input(::open((folder / "input").c_str(), O_RDONLY | O_CLOEXEC));
  // Shares the reader's file offset: how far it has read.
  const UniqueFd position(::dup(input.get()));
  auto readSoFar = [&] { return static_cast<std::size_t>(::lseek(position.get(), 0, SEEK_CUR)); };
  FDReaderStream reader(std::move(input));
  auto stream = reader.stream();
  // The first chunk is read before anyone asks; the others wait for it.
  ASSERT_TRUE(wire::testing::eventually([&] { return readSoFar() >= kChunk; }));

  std::string received;
  std::size_t mostAhead = 0;
  runner.run([&]() -> asio::awaitable<void> {
    while (auto chunk = co_await stream.next()) {
      received += textOf(*chunk);
      mostAhead = std::max(mostAhead, readSoFar() - received.size());
    }
  }());
  EXPECT_LE(mostAhead, kChunk);
  EXPECT_TRUE(received == content) << received.size() << " of " << content.size() << " bytes";
}

// The link of each descriptor of this process that reads `target`.
std::vector<int> descriptorsOn(const std::string& target) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == target) {
      found.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return found;
}

std::string linkOf(int fd) { return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

// Whether a thread of this process is inside a read of a descriptor that
// reads `target`.
bool aThreadReads(const std::string& target) {
  const std::vector<int> descriptors = descriptorsOn(target);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream call(task.path() / "syscall");
    long number = -1;
    std::string fd;
    if (!(call >> number >> fd) || number != SYS_read) continue;
    const int readFrom = static_cast<int>(std::stol(fd, nullptr, 16));
    if (std::find(descriptors.begin(), descriptors.end(), readFrom) != descriptors.end()) return true;
  }
  return false;
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A read that blocks although poll() said the descriptor was readable, as
// one of a client's pipe does when another reader of the client takes the
// bytes first: here the client's socket asks for two bytes per read and
// holds one. A release lets the reader go at once, and the reader ends once
// the client closes its end.
TEST(FDReaderStreamTest, AReleaseNeverWaitsForAReadBlockedOnTheClient) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  UniqueFd engineSide(ends[0]);
  UniqueFd client(ends[1]);
  const int lowMark = 2;
  ASSERT_EQ(::setsockopt(engineSide.get(), SOL_SOCKET, SO_RCVLOWAT, &lowMark, sizeof lowMark), 0);
  const std::string socket = linkOf(engineSide.get());
  const std::size_t threadsBefore = threadCount();

  auto reader = std::make_unique<FDReaderStream>(std::move(engineSide));
  auto stream = reader->stream();
  writeAll(client.get(), "x");
  ASSERT_TRUE(wire::testing::eventually([&] { return aThreadReads(socket); }));

  // The release: the input pump cancels the stream, the process's streams go.
  auto release = std::async(std::launch::async, [&] {
    stream.cancel();
    reader.reset();
  });
  const bool returned = release.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the release waits for the client";
  // The client closes its end (which also ends a release that hangs).
  client.reset();
  release.get();
  EXPECT_TRUE(wire::testing::eventually([&] { return descriptorsOn(socket).empty() && threadCount() == threadsBefore; }))
      << "the reader outlived its client";
}

TEST(FDWriterTest, WritesWholeChunksAndClosingEndsTheReader) {
  CoroutineRunner runner;
  Pipe pipe = makePipe();
  FDReaderStream reader(std::move(pipe.read));
  auto stream = reader.stream();
  FDWriter writer(std::move(pipe.write));
  // Larger than a pipe's buffer, so the write completes over several calls.
  const std::string big(256 * 1024, 'y');
  std::thread producer([&] {
    writer.write(std::as_bytes(std::span(big)));
    writer.close();
  });
  const std::string received = joined(runner.run(chunksOf(std::move(stream))));
  producer.join();
  EXPECT_EQ(received, big);
}

TEST(FDWriterTest, AGoneReaderGivesBrokenPipe) {
  // The engine ignores SIGPIPE; so does this test.
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  Pipe pipe = makePipe();
  pipe.read.reset();
  FDWriter writer(std::move(pipe.write));
  const std::string text = "nobody listens";
  try {
    writer.write(std::as_bytes(std::span(text)));
    ADD_FAILURE() << "the write succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EPIPE);
  }
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace mirn
