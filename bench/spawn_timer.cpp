// Times a command from the moment it is spawned: until it exits, and, for
// each --answer address, until that address answers HTTP 200 to
// "GET / HTTP/1.0". Every try is a new connection with 20 ms to connect,
// then up to 1 s for the status line (a page made by a CGI script takes
// longer than 20 ms, and a server that is not ready closes or refuses at
// once); tries are 1 ms apart. The command's stdout goes to /dev/null and its
// stdin comes from there; its stderr is this program's, so failures show.
//
// Prints "<exit ms> <all answered ms>" (the second is -1 without --answer) and
// exits 0 only when the command exited 0 and every address answered within
// --limit seconds (60 by default). Polling ends when the command fails.
//
// Usage: spawn_timer [--limit S] [--answer HOST:PORT]... -- COMMAND [ARGS...]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConnectTimeout = std::chrono::milliseconds(20);
constexpr auto kAnswerTimeout = std::chrono::seconds(1);
constexpr auto kTryPause = std::chrono::milliseconds(1);

struct Address {
  std::string text;
  sockaddr_in socketAddress{};
  std::optional<double> answeredMs;
};

std::optional<Address> parseAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Address address;
  address.text = text;
  address.socketAddress.sin_family = AF_INET;
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  address.socketAddress.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &address.socketAddress.sin_addr) != 1) return std::nullopt;
  return address;
}

// Waits until `descriptor` is ready for `events` or the deadline passes.
bool waitFor(int descriptor, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd entry{descriptor, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One try: connect, send the request, read the status line; true on 200.
bool answers200(const sockaddr_in& socketAddress) {
  auto deadline = Clock::now() + kConnectTimeout;
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return false;
  bool ok = false;
  const int connected = ::connect(descriptor, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress);
  int error = connected == 0 ? 0 : errno;
  if (error == EINPROGRESS && waitFor(descriptor, POLLOUT, deadline)) {
    socklen_t length = sizeof error;
    ::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length);
  }
  constexpr char kRequest[] = "GET / HTTP/1.0\r\n\r\n";
  deadline = Clock::now() + kAnswerTimeout;
  if (error == 0 && ::send(descriptor, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1) {
    std::string status;
    char buffer[64];
    while (status.size() < 12 && waitFor(descriptor, POLLIN, deadline)) {
      const auto count = ::recv(descriptor, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      status.append(buffer, static_cast<std::size_t>(count));
    }
    ok = status.size() >= 12 && status.compare(0, 5, "HTTP/") == 0 && status.compare(8, 4, " 200") == 0;
  }
  ::close(descriptor);
  return ok;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int usage() {
  std::fprintf(stderr,
               "usage: spawn_timer [--limit S] [--answer HOST:PORT]... -- COMMAND [ARGS...]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Address> addresses;
  double limitSeconds = 60;
  int index = 1;
  for (; index < argc && std::strcmp(argv[index], "--") != 0; ++index) {
    const std::string option = argv[index];
    if (option == "--limit" && index + 1 < argc) {
      limitSeconds = std::atof(argv[++index]);
    } else if (option == "--answer" && index + 1 < argc) {
      auto address = parseAddress(argv[++index]);
      if (!address) return usage();
      addresses.push_back(*address);
    } else {
      return usage();
    }
  }
  if (index + 1 >= argc) return usage();
  char** command = argv + index + 1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, command[0], &actions, nullptr, command, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::fprintf(stderr, "spawn_timer: cannot run %s: %s\n", command[0], std::strerror(spawned));
    return 1;
  }

  // Readable once the child exits: waiting on it keeps --limit without polling.
  const int childExit = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  std::optional<double> exitedMs;
  int status = 0;
  std::size_t answered = 0;
  while ((!exitedMs || answered < addresses.size()) && Clock::now() < deadline) {
    if (!exitedMs && ::waitpid(child, &status, WNOHANG) == child) {
      exitedMs = millisecondsSince(started);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
    }
    for (auto& address : addresses) {
      if (address.answeredMs || !answers200(address.socketAddress)) continue;
      address.answeredMs = millisecondsSince(started);
      ++answered;
    }
    if (answered < addresses.size()) {
      std::this_thread::sleep_for(kTryPause);
    } else if (!exitedMs && (childExit < 0 || waitFor(childExit, POLLIN, deadline))) {
      ::waitpid(child, &status, 0);
      exitedMs = millisecondsSince(started);
    }
  }
  if (childExit >= 0) ::close(childExit);

  bool ok = true;
  if (!exitedMs) {
    std::fprintf(stderr, "spawn_timer: %s still runs after %.0f s; killed\n", command[0], limitSeconds);
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ok = false;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "spawn_timer: %s %s %d\n", command[0], WIFEXITED(status) ? "exited with" : "ended by signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    ok = false;
  }
  double lastAnswer = addresses.empty() ? -1 : 0;
  for (const auto& address : addresses) {
    if (!address.answeredMs) {
      if (!ok) continue;  // the command failed or hung: that is the news
      std::fprintf(stderr, "spawn_timer: %s did not answer 200 within %.0f s\n", address.text.c_str(), limitSeconds);
      ok = false;
    } else if (*address.answeredMs > lastAnswer) {
      lastAnswer = *address.answeredMs;
    }
  }
  std::printf("%.1f %.1f\n", exitedMs.value_or(-1), lastAnswer);
  return ok ? 0 : 1;
}
