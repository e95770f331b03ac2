/*
 * Runs a program to its end while collecting its output, and kills it on a stop request or a
 * passed deadline. runCommand() makes the pipes and spawns through ChildReaper; superviseProgram()
 * polls a pidfd together with the pipes, then takes the wait status from the reaper, so the pid
 * has to be registered there. The checked variants turn a failed or cut-off run into a
 * RuntimeError.
 */
#include "runtime/linux/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/bounded_text.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/pipe.h"

namespace mirn::runtime {
namespace {

// Reads what `stream` holds now, keeping up to kMaxKeptOutput; its end of
// file (or a failed read) closes it.
void readAvailable(const ProgramStream& stream) {
  std::array<char, 16384> buffer{};
  while (stream.pipe->valid()) {
    const ssize_t count = ::read(stream.pipe->get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) return;
    if (count <= 0) {
      stream.pipe->reset();
      return;
    }
    // With 10 bytes of room left and 500 read, 10 are kept and the cut flag is set. Reading goes
    // on past the limit, because a program facing a full pipe would block and never end.
    const std::size_t room = kMaxKeptOutput - std::min(kMaxKeptOutput, stream.kept->size());
    stream.kept->append(buffer.data(), std::min(room, static_cast<std::size_t>(count)));
    if (static_cast<std::size_t>(count) > room && stream.cut) *stream.cut = true;
  }
}

// Milliseconds until `until` for poll, at least 0, rounded up.
int pollTimeout(std::chrono::steady_clock::time_point until) {
  // Rounding up matters: 0.4 ms left becomes 1, where 0 would make poll return at once and the
  // loop spin. The upper clamp keeps the value within an int; a longer deadline just takes several
  // rounds.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

}  // namespace

// A stop already requested runs the callback inside the constructor of kill_, so pidfd_ has to be
// initialised before it. The pidfd stands for the process itself, so a reused pid number cannot be
// hit. Without a possible stop no pidfd is opened.
KillOnStop::KillOnStop(pid_t pid, std::stop_token stop)
    : pidfd_(stop.stop_possible() ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1),
      kill_(std::move(stop), [this] {
        // ESRCH: it has ended already.
        if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      }) {}

// Joined without quoting, so the text suits messages but cannot be split back into arguments.
std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

ProgramEnd superviseProgram(pid_t pid, const std::vector<ProgramStream>& streams, std::stop_token stop,
                            std::optional<std::chrono::milliseconds> deadline) {
  // Readable once the program has ended; none when it has been reaped
  // already.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const KillOnStop kill(pid, std::move(stop));
  for (const ProgramStream& stream : streams) {
    // readAvailable() reads until the pipe would block; on a blocking pipe it would hang there and
    // miss both the end of the program and the deadline.
    if (stream.pipe->valid()) ::fcntl(stream.pipe->get(), F_SETFL, ::fcntl(stream.pipe->get(), F_GETFL) | O_NONBLOCK);
  }
  const auto until = deadline ? std::chrono::steady_clock::now() + *deadline
                              : std::chrono::steady_clock::time_point::max();
  ProgramEnd end;
  bool ended = !pidfd.valid();
  while (!ended) {
    std::vector<pollfd> fds{{pidfd.get(), POLLIN, 0}};
    // A closed stream keeps its place with a negative descriptor, which poll ignores, so fds[n]
    // still belongs to streams[n - 1].
    for (const ProgramStream& stream : streams) fds.push_back({stream.pipe->get(), POLLIN, 0});
    // Once the deadline's kill is sent, counting stops: the signal goes out once, and poll then
    // waits without limit for the process to end.
    const bool counting = deadline && !end.timedOut;
    const int ready = ::poll(fds.data(), fds.size(), counting ? pollTimeout(until) : -1);
    if (ready < 0 && errno != EINTR) break;  // the reaper's wait below still ends it
    // Checked even when poll found output, so a program that writes constantly cannot outlast its
    // deadline.
    if (counting && std::chrono::steady_clock::now() >= until) {
      ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
      end.timedOut = true;
    }
    if (ready <= 0) continue;
    for (std::size_t index = 1; index < fds.size(); ++index) {
      if (fds[index].fd >= 0 && fds[index].revents != 0) readAvailable(streams[index - 1]);
    }
    // The end of the process decides, not the end of its output: a descendant that still holds a
    // pipe open does not keep the loop going.
    ended = fds[0].revents != 0;
  }
  // Picks up what was written between the last poll and the end.
  for (const ProgramStream& stream : streams) readAvailable(stream);
  end.waitStatus = ChildReaper::instance().wait(pid);
  return end;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::stop_token stop,
                         std::optional<std::chrono::milliseconds> deadline, const std::vector<int>& inherited) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  const pid_t pid =
      ChildReaper::instance().spawn(SpawnRequest{argv, {}, -1, out.write.get(), err.write.get(), inherited});
  // Only the program holds the write ends now.
  out.write.reset();
  err.write.reset();
  CommandResult result;
  // Standard error has no cut flag, so it is shortened silently; only cut standard output is
  // reported.
  const ProgramEnd end = superviseProgram(pid, {{&out.read, &result.out, &result.outCut}, {&err.read, &result.err}},
                                          std::move(stop), deadline);
  result.exitCode = exitCodeOf(end.waitStatus);
  result.timedOut = end.timedOut;
  return result;
}

std::string CommandResult::said() const {
  // Standard error is preferred, and standard output is used only when that is empty.
  std::string text = err.empty() ? out : err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return boundedText(std::move(text));
}

CommandResult runCommandChecked(const std::vector<std::string>& argv) { return checkedResult(argv, runCommand(argv)); }

CommandResult checkedResult(const std::vector<std::string>& argv, CommandResult result) {
  if (!result.succeeded()) {
    const std::string detail = result.said();
    throw RuntimeError(RuntimeErrorCode::internal, commandLine(argv) + " failed with exit status " +
                                                       std::to_string(result.exitCode) +
                                                       (detail.empty() ? "" : ": " + detail));
  }
  // A successful run with incomplete output still throws, so a caller never takes part of the text
  // for the whole. The exit status comes first, so a failing program is reported as such even if
  // its output was cut.
  if (result.outCut) {
    throw RuntimeError(RuntimeErrorCode::internal, commandLine(argv) + " wrote more than " +
                                                       std::to_string(kMaxKeptOutput) + " bytes of output");
  }
  return result;
}

}  // namespace mirn::runtime
