#include "runtime/linux/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/pipe.h"

namespace mirn::runtime {
namespace {

// Reads both pipes until each reaches end of file.
void drain(UniqueFd& outRead, UniqueFd& errRead, std::string& out, std::string& err) {
  std::array<char, 16384> buffer{};
  while (outRead.valid() || errRead.valid()) {
    std::array<pollfd, 2> fds{{{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const std::array<std::pair<UniqueFd*, std::string*>, 2> targets{{{&outRead, &out}, {&errRead, &err}}};
    for (std::size_t index = 0; index < fds.size(); ++index) {
      if (fds[index].fd < 0 || fds[index].revents == 0) continue;
      const ssize_t count = ::read(fds[index].fd, buffer.data(), buffer.size());
      if (count > 0) {
        targets[index].second->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        targets[index].first->reset();
      }
    }
  }
}

}  // namespace

KillOnStop::KillOnStop(pid_t pid, std::stop_token stop)
    : pidfd_(stop.stop_possible() ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1),
      kill_(std::move(stop), [this] {
        // ESRCH: it has ended already.
        if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      }) {}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& argument : argv) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

CommandResult runCommand(const std::vector<std::string>& argv, std::stop_token stop) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  auto& reaper = ChildReaper::instance();
  const pid_t pid = reaper.spawn(SpawnRequest{argv, {}, -1, out.write.get(), err.write.get()});
  const KillOnStop kill(pid, std::move(stop));
  // Without closing our copies of the write ends, end of file never comes.
  out.write.reset();
  err.write.reset();
  CommandResult result;
  drain(out.read, err.read, result.out, result.err);
  result.exitCode = exitCodeOf(reaper.wait(pid));
  return result;
}

std::string CommandResult::said() const {
  std::string text = err.empty() ? out : err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

CommandResult runCommandChecked(const std::vector<std::string>& argv) {
  CommandResult result = runCommand(argv);
  if (!result.succeeded()) {
    const std::string detail = result.said();
    throw RuntimeError(RuntimeErrorCode::internal, commandLine(argv) + " failed with exit status " +
                                                       std::to_string(result.exitCode) +
                                                       (detail.empty() ? "" : ": " + detail));
  }
  return result;
}

}  // namespace mirn::runtime
