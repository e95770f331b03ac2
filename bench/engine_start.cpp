// The engine program's start: from exec of mirn-engine to the reply of its
// first ping on an empty data root (the control socket, configure, the
// migrations, the gRPC and descriptor servers, the instance manager's
// start-up), and the engine's resident memory once it is idle after it.
// 11 rounds, each on fresh folders; prints the medians. Needs root; runs in
// a network namespace of its own, as the engine would create networks.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logic/control/control_client.h"
#include "logic/control/control_socket.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 11;

struct Round {
  double milliseconds = 0;
  long residentKilobytes = 0;
};

long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

Round measure() {
  std::string pattern = "/tmp/mes-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  for (const char* folder : {"home", "config", "data", "cache", "state", "t"}) fs::create_directory(root / folder);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("TMPDIR", (root / "t").c_str(), 1);
  const std::string control = (root / "c" / "c.sock").string();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root / "engine.log").c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv{const_cast<char*>(MIRN_ENGINE_PROGRAM), const_cast<char*>("--control-socket"),
                          const_cast<char*>(control.c_str()), nullptr};
  pid_t engine = 0;
  const Clock::time_point start = Clock::now();
  if (::posix_spawn(&engine, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("could not start the engine");
  }
  posix_spawn_file_actions_destroy(&actions);

  std::optional<mirn::control::ControlClient> client;
  while (!client) {
    try {
      client.emplace(mirn::control::ControlClient::connect(control));
    } catch (const mirn::control::ControlSocketError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  client->configure((root / "root").string());
  const mirn::control::PingReply reply = client->ping();
  Round round{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
  if (!reply.socketPath) throw std::runtime_error("ping failed: " + reply.error.value_or("?"));
  // Idle: the start-up's own work is over once the first ping answered.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  round.residentKilobytes = residentKilobytes(engine);

  ::kill(engine, SIGTERM);
  int status = 0;
  ::waitpid(engine, &status, 0);
  fs::remove_all(root);
  return round;
}

}  // namespace

int main() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "engine_start_bench needs root (it runs in a network namespace of its own)\n");
    return 1;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("MIRN_PREFIX");
  ::setenv("SENTRY_DISABLED", "1", 1);
  std::vector<double> times;
  std::vector<long> resident;
  for (int round = 0; round < kRounds; ++round) {
    const Round measured = measure();
    times.push_back(measured.milliseconds);
    resident.push_back(measured.residentKilobytes);
  }
  std::sort(times.begin(), times.end());
  std::sort(resident.begin(), resident.end());
  std::printf("exec to first ping reply: median %.1f ms (min %.1f, max %.1f) over %d rounds\n", times[kRounds / 2],
              times.front(), times.back(), kRounds);
  std::printf("idle resident memory after it: median %ld KiB (min %ld, max %ld)\n", resident[kRounds / 2],
              resident.front(), resident.back());
  return 0;
}
