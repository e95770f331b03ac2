// A process run in a running container by `crun exec`. crun stays the
// process's parent and exits with its exit code, so the engine awaits crun
// through the child reaper; signals reach the process's group, read while a
// pidfd of the process says it runs, so a reused pid is never hit (see
// signalGroupThrough). Its files sit in the bundle's folder p/, named
// by a number: the process id is only a name.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/container.h"
#include "runtime/linux/container_host.h"
#include "runtime/linux/stream_pump.h"

namespace mirn::runtime {

class ConsoleSocket;

// The container a process runs in.
struct ExecTarget {
  std::shared_ptr<const ContainerHost> host;
  std::string ociId;
  std::string bundle;
};

// The live processes of one container, by id.
class ProcessTable {
 public:
  // The number for the files of a new process `id`; invalidState while a
  // process of that id lives. Numbers are never given twice in the engine's
  // life: a process whose release comes late (its reader held it) removes
  // only its own files, never those of a process of a later container in
  // the same bundle.
  unsigned claim(const std::string& id);
  // The handle of the live process `id`, for `interruptAll`.
  void track(const std::string& id, std::weak_ptr<ProcessHandle> process);
  void release(const std::string& id);
  // Stops the output of every live process (ProcessHandle::interrupt): once
  // their container has gone, their readers get what they take within the
  // output's grace, and a release waits no longer for them.
  void interruptAll();

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ProcessHandle>> live_;
};

class LinuxProcessHandle final : public ProcessHandle {
 public:
  LinuxProcessHandle(ExecTarget target, std::shared_ptr<ProcessTable> table, std::string id, unsigned number,
                     ProcessConfiguration configuration);
  // Removes the process when that has not happened yet.
  ~LinuxProcessHandle() override;

  LinuxProcessHandle(const LinuxProcessHandle&) = delete;
  LinuxProcessHandle& operator=(const LinuxProcessHandle&) = delete;

  void start() override;
  ExitStatus wait(std::optional<double> seconds = std::nullopt) override;
  void remove() override;
  void interrupt() override;
  void resize(std::uint16_t cols, std::uint16_t rows) override;
  void kill(int signal) override;

 private:
  // <bundle>/p/<number>.<extension>
  std::string file(const std::string& extension) const;
  void writeProcessFile() const;
  // Waits until the pid file names the process (and a terminal's master
  // arrived) or crun exits; the pid when the process ran. crun is killed
  // past the runtime's call deadline or at an interruption, and `overrun`
  // then says which.
  std::optional<pid_t> awaitProcess(ConsoleSocket* console, std::string& overrun);
  void startPumps(UniqueFd stdinPipe, UniqueFd stdoutPipe, UniqueFd stderrPipe);
  // The end of a terminal's input, or a failed write of its output: its
  // client has gone (a client keeps its input open for as long as it takes
  // part). The terminal hangs up as one whose window closed: once the
  // engine's last copy of the master is closed, the kernel sends SIGHUP to
  // the process's session.
  void hangUp();
  // Kills a running process and waits for crun; the caller holds `lifecycle_`.
  void killAndReap();
  void closeWriters() const;
  // Throws notFound once removed; the caller holds `mutex_`.
  void checkNotRemoved() const;

  const ExecTarget target_;
  const std::shared_ptr<ProcessTable> table_;
  const std::string id_;
  const unsigned number_;
  const ProcessConfiguration configuration_;

  // Serialises start and remove.
  std::mutex lifecycle_;
  // Guards the state below, which the crun watcher shares.
  mutable std::mutex mutex_;
  std::condition_variable exited_;
  bool started_ = false;
  bool removed_ = false;
  std::optional<int> exitCode_;
  UniqueFd crunPidfd_;
  UniqueFd processPidfd_;
  // Names the process only while its pidfd says it runs.
  pid_t processPid_ = 0;
  UniqueFd master_;

  // Set once by `startPumps`, under `mutex_`: the stop of every pump, and
  // the one of the input pump alone (a release ends the input of a process
  // that has ended, whose output flows on).
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<StopSignal> inputStop_;
  bool interrupted_ = false;
  std::vector<std::unique_ptr<OutputPump>> outputs_;
  std::unique_ptr<InputPump> input_;
  std::thread watcher_;
};

}  // namespace mirn::runtime
