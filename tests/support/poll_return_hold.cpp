#include "poll_return_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/unique_fd.h"
#include "proc_files.h"

namespace mirn::testing {
namespace {

bool isPoll(long number) {
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The state letter of the thread whose stat file is `stat` ('X' once gone).
char threadState(const std::string& stat) {
  const std::string line = procFileText(stat).value_or("");
  // The state follows the name, which is in parentheses and may hold any
  // character.
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() ? line[nameEnd + 2] : 'X';
}

// Whether `thread` of `pid` sleeps in poll() or ppoll() with a descriptor of
// `file` among those it watches.
bool pollsOn(pid_t pid, const std::string& thread, const struct stat& file) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task/" + thread;
  if (threadState(task + "/stat") != 'S') return false;
  std::istringstream call(procFileText(task + "/syscall").value_or(""));
  long number = -1;
  std::string watchedAt;
  std::string count;
  if (!(call >> number >> watchedAt >> count) || !isPoll(number)) return false;
  const unsigned long address = std::stoul(watchedAt, nullptr, 16);
  // A thread that waits in poll() watches a few descriptors, never many.
  std::array<pollfd, 16> watched{};
  const std::size_t watchedCount = std::min<std::size_t>(std::stoul(count, nullptr, 16), watched.size());
  const UniqueFd memory(::open((task + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  const auto size = static_cast<ssize_t>(watchedCount * sizeof(pollfd));
  if (!memory || ::pread(memory.get(), watched.data(), size, static_cast<off_t>(address)) != size) return false;
  for (std::size_t index = 0; index < watchedCount; ++index) {
    struct stat opened {};
    const std::string descriptor = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(watched[index].fd);
    if (watched[index].fd >= 0 && ::stat(descriptor.c_str(), &opened) == 0 && opened.st_dev == file.st_dev &&
        opened.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

void traceCall(long request, pid_t thread, long data = 0) {
  if (::ptrace(static_cast<__ptrace_request>(request), thread, nullptr, data) != 0) {
    throw std::system_error(errno, std::generic_category(), "ptrace");
  }
}

}  // namespace

pid_t threadPollingOn(pid_t pid, const struct stat& file) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const std::string thread = entry.path().filename().string();
    if (pollsOn(pid, thread, file)) return std::stoi(thread);
  }
  return 0;
}

PollReturnHold::PollReturnHold(pid_t thread) : thread_(thread) {
  traceCall(PTRACE_SEIZE, thread_, PTRACE_O_TRACESYSGOOD);
  // The poll() is interrupted and is started again once the thread goes on:
  // nothing it watches is read meanwhile.
  traceCall(PTRACE_INTERRUPT, thread_);
  awaitStop();
}

PollReturnHold::~PollReturnHold() { ::ptrace(PTRACE_DETACH, thread_, nullptr, 0); }

long PollReturnHold::runToReturn() {
  int signal = 0;
  for (;;) {
    traceCall(PTRACE_SYSCALL, thread_, signal);
    awaitStop();
    signal = 0;
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, thread_, sizeof info, &info) <= 0) {
      throw std::system_error(errno, std::generic_category(), "ptrace");
    }
    // The first call to return is the poll() started again (restart_syscall
    // where the kernel keeps the rest of its timeout).
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) return static_cast<long>(info.exit.rval);
    // A signal that came meanwhile goes on to the thread.
    siginfo_t pending{};
    if (info.op == PTRACE_SYSCALL_INFO_NONE && ::ptrace(PTRACE_GETSIGINFO, thread_, nullptr, &pending) == 0 &&
        pending.si_signo != SIGTRAP) {
      signal = pending.si_signo;
    }
  }
}

void PollReturnHold::awaitStop() const {
  // Not waitpid(): a waitpid(-1) elsewhere in this process (a reaper of its
  // children) takes the stops of a thread this process traces as well.
  // A generous bound, so that a thread that never stops fails the test
  // instead of hanging it.
  const std::string stat = "/proc/" + std::to_string(thread_) + "/stat";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    const char state = threadState(stat);
    if (state == 't') return;
    if (state == 'Z' || state == 'X') throw std::runtime_error("the held thread ended");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("the held thread did not stop");
}

}  // namespace mirn::testing
