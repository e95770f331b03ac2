/*
 * Runs extra processes inside a container with given input and collects what they print, and looks
 * up processes and open descriptors on the host. PipeReaderStream passes bytes from feed through a
 * pipe to a thread, which yields them to an AsyncStream. runInContainer joins such a stream to two
 * CollectingWriters, and runsInContainer builds on it.
 */
#include "containers/exec_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "proc_files.h"

namespace mirn::testing {

namespace fs = std::filesystem;

PipeReaderStream::PipeReaderStream() {
  int fds[2];
  // Close-on-exec matters here: a child that inherited the write end would keep the pipe open, and
  // the reader would never see its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  auto [stream, continuation] = makeAsyncStream<runtime::Bytes>();
  stream_.emplace(std::move(stream));
  reader_ = std::thread([this, continuation = std::move(continuation)] {
    std::byte buffer[4096];
    for (;;) {
      const ssize_t count = ::read(read_.get(), buffer, sizeof buffer);
      // Zero means that the write end was closed and the pipe is drained; an error ends the stream
      // in the same way.
      if (count <= 0) break;
      if (!continuation.yield(runtime::Bytes(buffer, buffer + count))) break;
    }
    continuation.finish();
  });
}

PipeReaderStream::~PipeReaderStream() {
  // Has to come before the join: the reader may be blocked in read until the write end closes.
  closeFeed();
  reader_.join();
}

// Hands the stream over, so it can be called only once.
AsyncStream<runtime::Bytes> PipeReaderStream::stream() {
  auto stream = std::move(*stream_);
  stream_.reset();
  return stream;
}

void PipeReaderStream::feed(const std::string& bytes) {
  std::size_t written = 0;
  // A write may take only part of the bytes, and it blocks while the pipe is full.
  while (written < bytes.size()) {
    const ssize_t count = ::write(write_.get(), bytes.data() + written, bytes.size() - written);
    if (count <= 0) throw std::runtime_error("cannot feed the stream");
    written += static_cast<std::size_t>(count);
  }
}

void PipeReaderStream::closeFeed() { write_.reset(); }

ProcessOutcome runInContainer(runtime::ContainerHandle& container, const std::string& processId,
                              std::vector<std::string> args, const std::string& input,
                              const runtime::ConfigureProcess& extra) {
  const auto out = std::make_shared<CollectingWriter>();
  const auto err = std::make_shared<CollectingWriter>();
  const auto in = std::make_shared<PipeReaderStream>();
  const auto process = container.exec(processId, [&](runtime::ProcessConfiguration& configuration) {
    configuration.args = std::move(args);
    configuration.stdinStream = in;
    configuration.stdoutWriter = out;
    configuration.stderrWriter = err;
    if (extra) extra(configuration);
  });
  process->start();
  in->feed(input);
  // Closing before the wait lets a process that reads its input to the end, such as cat, finish.
  in->closeFeed();
  const int exitCode = process->wait().code;
  process->remove();
  return ProcessOutcome{exitCode, out->text(), err->text()};
}

bool runsInContainer(runtime::ContainerHandle& container, const std::string& commandLine) {
  static std::atomic<int> probes = 0;
  // The command line is passed as $0, so the shell does not parse it. grep -x matches whole lines
  // only, which keeps the probe's own sh and grep, whose arguments merely contain the text, from
  // matching.
  return runInContainer(container, "probe-" + std::to_string(++probes),
                        {"sh", "-c", "busybox ps -o args | grep -qx \"$0\"", commandLine})
             .exitCode == 0;
}

bool runsOnHost(const std::vector<std::string>& words) {
  std::string expected;
  // The kernel ends each argument in cmdline with a NUL, so the words have to match completely and
  // in order.
  for (const auto& word : words) expected += word + '\0';
  for (const pid_t pid : processIds()) {
    if (procFileText("/proc/" + std::to_string(pid) + "/cmdline") == expected) return true;
  }
  return false;
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  // Includes the descriptor that the iteration itself opens, so compare two counts and do not read
  // one as exact.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace mirn::testing
