#include "runtime/linux/stream_pump.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>

#include "runtime/errors.h"

namespace mirn::runtime {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
// All an output pump passes on after a stop: far more than a pipe or a
// terminal holds, so only a process that keeps writing is cut short.
constexpr std::size_t kPassLimit = 16 * kChunkSize;

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// A thread that writes into a pipe whose reader is gone gets EPIPE, not a
// signal.
void blockPipeSignal() {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

enum class Readiness { ready, stopped, hungUp };

// Waits until `fd` is ready for `events` or the stop is raised. A raised
// stop wins over a ready descriptor. A hang-up or an error is `hungUp`: a
// writer's target then has no reader left (a terminal whose other side is
// closed says so at once, every time, room or not), and for a reader it is
// the end of file that a read gives once the data before it are read.
Readiness awaitReady(int fd, short events, const StopSignal& stop) {
  std::array<pollfd, 2> watched{pollfd{fd, events, 0}, pollfd{stop.fd(), POLLIN, 0}};
  constexpr short kHungUp = POLLHUP | POLLERR | POLLNVAL;
  for (;;) {
    const int count = ::poll(watched.data(), watched.size(), -1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Readiness::stopped;
    if (watched[1].revents != 0) return Readiness::stopped;
    const short revents = watched[0].revents;
    if ((events & POLLOUT) != 0 && (revents & kHungUp) != 0) return Readiness::hungUp;
    if ((revents & events) != 0) return Readiness::ready;
    if (revents != 0) return Readiness::hungUp;
  }
}

// A descriptor that turns readable once `grace` has passed.
UniqueFd deadlineAfter(std::chrono::milliseconds grace) {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return timer;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(grace);
  itimerspec when{};
  when.it_value.tv_sec = seconds.count();
  when.it_value.tv_nsec = std::chrono::nanoseconds(grace - seconds).count();
  // Zero would disarm the timer: a grace of nothing has passed at once.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  ::timerfd_settime(timer.get(), 0, &when, nullptr);
  return timer;
}

// Copies `source` into `writer` until end of file, a stop, or the writer's
// failure (see OutputPump); true when the stop cut the output.
bool pumpOutput(UniqueFd source, Writer* writer, const StopSignal& stop, const std::function<void()>& atWriterFailure,
                std::chrono::milliseconds drainGrace) {
  std::array<std::byte, kChunkSize> buffer;
  std::span<const std::byte> pending;
  // What a write waits on beside its writer: the stop, then the grace.
  int giveUp = stop.fd();
  UniqueFd deadline;
  bool stopped = false;
  std::size_t leftToPass = kPassLimit;
  bool cut = false;
  const auto drain = [&] {
    stopped = true;
    deadline = deadlineAfter(drainGrace);
    // Without a timer nothing more waits.
    giveUp = deadline ? deadline.get() : stop.fd();
  };
  for (;;) {
    if (pending.empty()) {
      // A hang-up is read as the end of file it is.
      if (!stopped && awaitReady(source.get(), POLLIN, stop) == Readiness::stopped) {
        drain();
        continue;
      }
      if (stopped && leftToPass == 0) {
        // The process wrote past the bound: what is still readable is cut.
        pollfd more{source.get(), POLLIN, 0};
        cut = ::poll(&more, 1, 0) == 1 && (more.revents & POLLIN) != 0;
        break;
      }
      const std::size_t room = stopped ? std::min(buffer.size(), leftToPass) : buffer.size();
      const ssize_t count = ::read(source.get(), buffer.data(), room);
      if (count < 0 && errno == EINTR) continue;
      // After a stop: what is readable now, without waiting for more.
      if (count < 0 && errno == EAGAIN) {
        if (stopped) break;
        continue;
      }
      // EIO: the last holder of a terminal's other side has closed it.
      if (count <= 0) break;
      if (stopped) leftToPass -= static_cast<std::size_t>(count);
      if (!writer) continue;
      pending = std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(count));
    }
    try {
      pending = pending.subspan(writer->writeUntil(pending, giveUp));
    } catch (...) {
      // The reader has gone: as in a pipeline, the process gets EPIPE (or
      // SIGPIPE) at its next write.
      source.reset();
      if (atWriterFailure) atWriterFailure();
      break;
    }
    if (pending.empty()) continue;
    // The grace is over: the rest is dropped.
    if (stopped) {
      cut = true;
      break;
    }
    drain();
  }
  if (!writer) return false;
  try {
    writer->close();
  } catch (...) {
  }
  return cut;
}

// Writes all of `bytes` into `target`; `ready` when it did, else why not.
Readiness writeAll(int target, std::span<const std::byte> bytes, const StopSignal& stop) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(target, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      if (const Readiness readiness = awaitReady(target, POLLOUT, stop); readiness != Readiness::ready) {
        return readiness;
      }
      continue;
    }
    if (count < 0) return Readiness::hungUp;
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return Readiness::ready;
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

OutputPump::OutputPump(UniqueFd source, std::shared_ptr<Writer> writer, std::shared_ptr<const StopSignal> stop,
                       std::function<void()> atWriterFailure, std::chrono::milliseconds drainGrace) {
  setNonBlocking(source.get());
  thread_ = std::thread([this, source = std::move(source), writer = std::move(writer), stop = std::move(stop),
                         atWriterFailure = std::move(atWriterFailure), drainGrace]() mutable {
    blockPipeSignal();
    cut_ = pumpOutput(std::move(source), writer.get(), *stop, atWriterFailure, drainGrace);
    ended_.set_value();
  });
}

OutputPump::~OutputPump() { join(); }

void OutputPump::join() {
  if (thread_.joinable()) thread_.join();
}

bool OutputPump::endsBy(std::chrono::steady_clock::time_point until) const {
  return end_.wait_until(until) == std::future_status::ready;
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
          // A stop abandons the stream; a target that hung up takes no more
          // of it (what its client sends stays in the client's pipe).
          if (writeAll(target.get(), *chunk, *stop) != Readiness::ready) co_return;
        }
        // An abandoned stream ends a waiting read as its end would: that is
        // no end of the input (a release of a terminal's process would hang
        // the terminal up, stopping the output that is still flowing).
        if (abandoned_) co_return;
        target.reset();
        if (atEnd) atEnd();
      },
      asio::detached);
  thread_ = std::thread([this] {
    // A process that is gone turns a write into EPIPE, not a signal.
    blockPipeSignal();
    context_.run();
  });
}

InputPump::~InputPump() { stop(); }

void InputPump::stop() {
  abandon();
  if (thread_.joinable()) thread_.join();
}

// A waiting read of the stream ends at once.
void InputPump::abandon() {
  abandoned_ = true;
  chunks_.cancel();
}

}  // namespace mirn::runtime
