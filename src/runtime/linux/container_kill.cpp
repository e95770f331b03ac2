#include "runtime/linux/container_kill.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/linux/cgroups.h"
#include "runtime/linux/pidfd.h"

namespace mirn::runtime {
namespace {

// SIGKILL cannot be caught: the kernel tears a process down within moments,
// a loaded machine's included.
constexpr std::chrono::seconds kContainerProcessesEndWait{10};

bool allEndBy(const std::vector<UniqueFd>& processes, std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> waiting;
  for (const UniqueFd& process : processes) waiting.push_back({process.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    std::erase_if(waiting, [](const pollfd& process) { return process.revents != 0; });
  }
  return true;
}

// The engine that made the container put it in mirn-<namespace>/<oci id>
// below its own cgroup, which need not be this process's: the recorded
// init tells where, when it still runs there.
std::string containerCgroup(const ContainerHost& host, const std::string& ociId) {
  const std::string own = host.cgroupPathFor(ociId);
  const auto init = host.ociRuntime() ? host.ociRuntime()->recordedInitPid(ociId) : std::nullopt;
  if (!init) return own;
  const auto path = cgroupPathOfProcess(host.cgroups(), *init);
  return path && path->ends_with("/mirn-" + host.engineNamespace() + "/" + ociId) ? *path : own;
}

}  // namespace

bool killContainerProcesses(const ContainerHost& host, const std::string& ociId) {
  const std::vector<std::string> folders = host.cgroups().foldersOf(containerCgroup(host, ociId));
  const auto deadline = std::chrono::steady_clock::now() + kContainerProcessesEndWait;
  for (;;) {
    std::set<pid_t> seen;
    std::vector<UniqueFd> killed;
    bool unkillable = false;
    for (const std::string& folder : folders) {
      std::vector<std::pair<pid_t, UniqueFd>> held;
      for (const pid_t pid : processesInCgroupFolder(folder)) {
        if (!seen.insert(pid).second) continue;
        UniqueFd process = openPidfd(pid);
        // Gone already is what was wanted; any other failure leaves it running.
        if (!process && errno != ESRCH) unkillable = true;
        held.emplace_back(pid, std::move(process));
      }
      // Held first, then seen listed still (the list read once for all): the
      // pid names the container's process, not one that took the pid of a
      // process that ended.
      const std::vector<pid_t> listed = processesInCgroupFolder(folder);
      const std::set<pid_t> stillListed(listed.begin(), listed.end());
      for (auto& [pid, process] : held) {
        if (!process || hasEnded(process) || !stillListed.contains(pid)) continue;
        if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) {
          killed.push_back(std::move(process));
        } else if (errno != ESRCH) {
          unkillable = true;
        }
      }
    }
    if (killed.empty()) return !unkillable;
    // What they forked meanwhile is found in the next round.
    if (!allEndBy(killed, deadline)) return false;
  }
}

}  // namespace mirn::runtime
