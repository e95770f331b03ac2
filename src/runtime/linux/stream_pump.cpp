#include "runtime/linux/stream_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
// What an output pump copies before it looks at its stop signal again, and
// all it passes on after a stop: far more than a pipe or a terminal holds, so
// only a process that keeps writing is cut short.
constexpr std::size_t kPassLimit = 16 * kChunkSize;

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the stop is raised; true when
// the descriptor is ready (or failed, which the next call reports). A raised
// stop wins over a ready descriptor.
bool awaitReady(int fd, short events, const StopSignal& stop) {
  std::array<pollfd, 2> watched{pollfd{fd, events, 0}, pollfd{stop.fd(), POLLIN, 0}};
  for (;;) {
    const int count = ::poll(watched.data(), watched.size(), -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Passes on what the source holds, at most kPassLimit bytes, to the writer;
// false at end of file. `writable` turns false for good once the writer
// fails, and starts false without a writer.
bool copyAvailable(int source, Writer* writer, bool& writable) {
  std::array<std::byte, kChunkSize> buffer;
  for (std::size_t copied = 0; copied < kPassLimit;) {
    const ssize_t count = ::read(source, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return true;
    // EIO: the last holder of a terminal's other side has closed it.
    if (count <= 0) return false;
    copied += static_cast<std::size_t>(count);
    if (!writable) continue;
    try {
      writer->write(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(count)));
    } catch (...) {
      writable = false;
    }
  }
  return true;
}

bool writeAll(int target, std::span<const std::byte> bytes, const StopSignal& stop) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(target, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      if (!awaitReady(target, POLLOUT, stop)) return false;
      continue;
    }
    if (count < 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return true;
}

}  // namespace

StopSignal::StopSignal() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("cannot create an event: ") + std::strerror(errno));
  }
}

void StopSignal::raise() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(event_.get(), &one, sizeof one);
}

OutputPump::OutputPump(UniqueFd source, std::shared_ptr<Writer> writer, std::shared_ptr<const StopSignal> stop) {
  setNonBlocking(source.get());
  thread_ = std::thread([source = std::move(source), writer = std::move(writer), stop = std::move(stop)] {
    bool writable = writer != nullptr;
    while (awaitReady(source.get(), POLLIN, *stop) && copyAvailable(source.get(), writer.get(), writable)) {
    }
    // After a stop: what is readable now, without waiting for more.
    copyAvailable(source.get(), writer.get(), writable);
    if (!writer) return;
    try {
      writer->close();
    } catch (...) {
    }
  });
}

OutputPump::~OutputPump() { join(); }

void OutputPump::join() {
  if (thread_.joinable()) thread_.join();
}

InputPump::InputPump(std::shared_ptr<ReaderStream> stream, UniqueFd target, std::shared_ptr<const StopSignal> stop,
                     std::function<void()> atEnd)
    : stream_(std::move(stream)), chunks_(stream_->stream()) {
  setNonBlocking(target.get());
  asio::co_spawn(
      context_,
      [this, target = std::move(target), stop = std::move(stop), atEnd = std::move(atEnd)]() mutable
      -> asio::awaitable<void> {
        while (const auto chunk = co_await chunks_.next()) {
          if (!writeAll(target.get(), *chunk, *stop)) co_return;
        }
        target.reset();
        if (atEnd) atEnd();
      },
      asio::detached);
  thread_ = std::thread([this] {
    // A process that is gone turns a write into EPIPE, not a signal.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    context_.run();
  });
}

InputPump::~InputPump() { stop(); }

void InputPump::stop() {
  // A waiting read of the stream ends at once.
  chunks_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace mirn::runtime
