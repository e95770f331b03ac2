// One crun container of the engine: its bundle, its loop-mounted root
// filesystem, its network namespace and address, its cgroup, and the init
// (catatonit) that runs its main process. The init comes back to the engine
// through the subreaper; a thread awaits it, notes its end in the boot log and
// tells whoever watches the end.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/container.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/loop_mount.h"

namespace mirn::runtime {

class ProcessTable;  // runtime/linux/process_handle.h
class OutputPump;    // runtime/linux/stream_pump.h
class StopSignal;    // runtime/linux/stream_pump.h

// What the manager prepared for a container before its handle exists.
struct PreparedContainer {
  std::string key;
  std::string ociId;
  std::string bundle;
  ContainerConfiguration configuration;
  std::optional<std::string> address;  // on the bridge, when networking is on
  std::optional<LoopMount> rootfs;
};

class LinuxContainerHandle : public ContainerHandle {
 public:
  LinuxContainerHandle(std::shared_ptr<const ContainerHost> host, PreparedContainer prepared);
  ~LinuxContainerHandle() override;

  const std::string& id() const override { return prepared_.key; }
  void create(std::stop_token stop = {}) override;
  void start(std::stop_token stop = {}) override;
  void stop() override;
  std::vector<NetworkInterface> networkInterfaces() const override;
  ContainerStatistics statistics() override;
  std::shared_ptr<ProcessHandle> exec(const std::string& processId, const ConfigureProcess& configure) override;
  void watchEnd(InitEnded ended) override;

  const std::string& ociId() const { return prepared_.ociId; }
  // Removes the container and everything it holds on the host, in any state.
  // A part that cannot go (a busy mount) does not keep the others: the call
  // throws RuntimeError naming what stayed, and a later call tries that
  // again.
  void destroy();

 private:
  // Records the container's init and starts the thread that awaits its end.
  void watchInit(pid_t initPid);
  // Ends the init, and with it every process in the container; the caller
  // holds `lifecycle_`.
  void endInit();
  // Waits up to `timeout` for the init to exit; true when it has.
  bool awaitInitExit(std::chrono::milliseconds timeout);
  // Opens the boot log, made when missing, as a regular file only.
  void openBootLog();
  // What the runtime is given as its log: the boot log as the engine opened
  // it (through this process's descriptor, so a file put in its place later
  // is never opened), else a file of the bundle.
  std::string runtimeLog() const;
  void appendToBootLog(const std::string& line) const;
  std::uintmax_t bootLogSize() const;
  std::string bootLogSince(std::uintmax_t offset) const;
  // Starts copying the container's output to its writers.
  void startPumps();
  // Once the container has ended: awaits the end of its output, which a
  // process outside it may hold back only a short while, then stops the
  // pumps.
  void endPumps();
  [[noreturn]] void failWithBootLog(const std::string& what, std::uintmax_t offset,
                                    const std::string& fallback) const;

  std::shared_ptr<const ContainerHost> host_;
  PreparedContainer prepared_;
  // Open from create() on, when the configuration names a boot log.
  UniqueFd bootLog_;

  std::mutex mutex_;
  std::condition_variable initChanged_;
  std::optional<pid_t> initPid_;
  std::optional<InitEnd> initEnd_;
  // Called once the init has ended, then cleared.
  InitEnded endWatch_;
  bool started_ = false;
  // The container and its processes are gone.
  bool destroyed_ = false;
  // And everything it held on the host.
  bool released_ = false;
  // The read ends of the output pipes until the main process starts: what
  // arrives before is the runtime's own diagnostics, not the container's.
  UniqueFd pendingOut_;
  UniqueFd pendingErr_;
  std::vector<std::unique_ptr<OutputPump>> pumps_;
  // Raised by the teardown only: while the container runs, its output goes
  // on to its end of file.
  const std::shared_ptr<StopSignal> pumpStop_;
  std::thread initWatcher_;
  // The ids of the processes run in the container.
  const std::shared_ptr<ProcessTable> processes_;
  // Serialises the lifecycle calls; `mutex_` guards the state they share
  // with the watcher.
  std::mutex lifecycle_;
};

}  // namespace mirn::runtime
