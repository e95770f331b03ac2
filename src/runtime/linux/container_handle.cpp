#include "runtime/linux/container_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/bounded_text.h"
#include "platform/clocks.h"
#include "platform/file_contents.h"
#include "platform/iso8601.h"
#include "platform/unique_fd.h"
#include "runtime/errors.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/leftovers.h"
#include "runtime/linux/oci_runtime_cli.h"
#include "runtime/linux/pipe.h"
#include "runtime/linux/process_handle.h"
#include "runtime/linux/stream_pump.h"

namespace mirn::runtime {
namespace {

using namespace std::chrono_literals;

// How long a kill with SIGKILL may take before the stop gives up.
constexpr auto kKillTimeout = 30s;
// The most of the boot log a failure quotes.
constexpr std::size_t kMaxBootLogDetail = 64 * 1024;
// How long a teardown waits, once the container has ended, for the end of
// its output pipes. Nothing of the container writes any more: what it wrote
// is in the pipes already, and only a process outside it (one that got the
// runtime's descriptors, or opened them through /proc) holds them open.
constexpr auto kOutputEndAfterContainer = 2s;

// A pipe for one output stream, or nothing when nobody listens.
Pipe pipeFor(const std::shared_ptr<Writer>& writer) {
  if (!writer) return {};
  return makePipe();
}

// The container's writer as its pumps take it: once it fails, what the
// container writes is read and dropped, so the container never blocks on its
// pipes nor learns of its log's trouble by a broken pipe.
class DroppingAfterFailure final : public Writer {
 public:
  explicit DroppingAfterFailure(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}

  void write(std::span<const std::byte> bytes) override {
    passedOn(bytes, [&] {
      writer_->write(bytes);
      return bytes.size();
    });
  }
  std::size_t writeUntil(std::span<const std::byte> bytes, int giveUp) override {
    return passedOn(bytes, [&] { return writer_->writeUntil(bytes, giveUp); });
  }
  void close() override { writer_->close(); }

 private:
  // What `write` took, or all of `bytes`, dropped, once the writer failed.
  template <class Write>
  std::size_t passedOn(std::span<const std::byte> bytes, const Write& write) {
    if (failed_) return bytes.size();
    try {
      return write();
    } catch (...) {
      failed_ = true;
      return bytes.size();
    }
  }

  const std::shared_ptr<Writer> writer_;
  bool failed_ = false;
};

InitEnd initEndOf(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return InitEnd{exitCodeOf(waitStatus), WTERMSIG(waitStatus)};
  return InitEnd{exitCodeOf(waitStatus), std::nullopt};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "crun was killed by signal 9", "crun exited with status 1".
std::string runtimeEnd(const OciRuntimeCli& oci, int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return oci.name() + " was killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return oci.name() + " exited with status " + std::to_string(exitCodeOf(waitStatus));
}

// As runtimeEnd, from an exit code (128 + n for a death by signal n).
std::string runtimeEndOf(const OciRuntimeCli& oci, int exitCode) {
  if (exitCode > 128) return oci.name() + " was killed by signal " + std::to_string(exitCode - 128);
  return oci.name() + " exited with status " + std::to_string(exitCode);
}

// The pid the runtime wrote to `pidFile`, when it wrote one.
std::optional<pid_t> initPidIn(const std::string& pidFile) {
  std::optional<std::string> text;
  try {
    text = readFileUpTo(pidFile, 64, FileLinks::refuse);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const pid_t pid = text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
  if (pid <= 0) return std::nullopt;
  return pid;
}

void closeWriter(const std::shared_ptr<Writer>& writer) {
  if (!writer) return;
  try {
    writer->close();
  } catch (...) {
  }
}

}  // namespace

LinuxContainerHandle::LinuxContainerHandle(std::shared_ptr<const ContainerHost> host, PreparedContainer prepared)
    : host_(std::move(host)),
      prepared_(std::move(prepared)),
      pumpStop_(std::make_shared<StopSignal>()),
      processes_(std::make_shared<ProcessTable>()) {}

LinuxContainerHandle::~LinuxContainerHandle() {
  try {
    destroy();
  } catch (const std::exception& error) {
    host_->logger().error("Cannot remove container " + prepared_.key + ": " + error.what());
  }
}

void LinuxContainerHandle::openBootLog() {
  const std::shared_ptr<const UniqueFd>& given = prepared_.configuration.bootLog;
  if (!given || bootLog_) return;
  bootLog_ = UniqueFd(::fcntl(given->get(), F_DUPFD_CLOEXEC, 0));
  if (!bootLog_) {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("cannot use the boot log: ") + std::strerror(errno));
  }
}

std::string LinuxContainerHandle::runtimeLog() const {
  if (!bootLog_) return prepared_.bundle + "/runtime.log";
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(bootLog_.get());
}

void LinuxContainerHandle::appendToBootLog(const std::string& line) const {
  if (!bootLog_) return;
  const std::string text = formatIso8601(WallClock::now()) + " " + line + "\n";
  [[maybe_unused]] const auto written = ::write(bootLog_.get(), text.data(), text.size());
}

std::uintmax_t LinuxContainerHandle::bootLogSize() const {
  struct stat status{};
  if (!bootLog_ || ::fstat(bootLog_.get(), &status) != 0) return 0;
  return static_cast<std::uintmax_t>(status.st_size);
}

std::string LinuxContainerHandle::bootLogSince(std::uintmax_t offset) const {
  if (!bootLog_) return {};
  // The runtime's words on one failure; a log that grew past this is cut.
  std::string text(kMaxBootLogDetail, '\0');
  const ssize_t count = ::pread(bootLog_.get(), text.data(), text.size(), static_cast<off_t>(offset));
  text.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  return text;
}

void LinuxContainerHandle::failWithBootLog(const std::string& what, std::uintmax_t offset,
                                           const std::string& fallback) const {
  std::string detail = trimmed(bootLogSince(offset));
  if (detail.empty()) detail = trimmed(fallback);
  throw RuntimeError(RuntimeErrorCode::internal, what + (detail.empty() ? "" : ": " + boundedText(std::move(detail))));
}

void LinuxContainerHandle::create(std::stop_token stop) {
  const std::lock_guard lifecycle(lifecycle_);
  {
    const std::lock_guard lock(mutex_);
    if (destroyed_) throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " was deleted");
    if (initPid_) throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " exists");
  }
  const OciRuntimeCli& oci = *host_->ociRuntime();
  openBootLog();
  appendToBootLog("create " + prepared_.key + " as " + prepared_.ociId + " with " + host_->ociRuntimeVersion());
  const auto offset = bootLogSize();

  Pipe out = pipeFor(prepared_.configuration.process.stdoutWriter);
  Pipe err = pipeFor(prepared_.configuration.process.stderrWriter);
  const std::string pidFile = prepared_.bundle + "/init.pid";
  const std::string logFile = runtimeLog();
  // The main process has not run yet: whatever the pipes carry meanwhile
  // is the runtime's (read as it comes, so a runtime that writes much never
  // blocks on them), and it belongs in the boot log, not in the container's
  // log.
  std::string runtimeOut;
  std::string runtimeErr;
  ProgramEnd runtimeEnded;
  bool endedAsPending = false;
  {
    const std::shared_lock cgroupParents(host_->cgroupParents());
    const pid_t runtimePid =
        oci.spawnCreate(prepared_.ociId, prepared_.bundle, pidFile, logFile, out.write.get(), err.write.get());
    // The runtime and the container hold the write ends now; with ours open,
    // end of file would never come.
    out.write.reset();
    err.write.reset();
    // A stop of the start, the engine's Shutdown or the deadline ends the
    // runtime; what it made is found below.
    const RuntimeCallStop callEnd = oci.callStop(std::move(stop));
    runtimeEnded = superviseProgram(runtimePid, {{&out.read, &runtimeOut}, {&err.read, &runtimeErr}},
                                    callEnd.token(), oci.callDeadline());
    endedAsPending = callEnd.endedAsPending();
  }
  const int waitStatus = runtimeEnded.waitStatus;
  const std::string runtimeWords = boundedText(runtimeOut + runtimeErr);
  // Without an init, nothing of the container is pumped: its streams end here.
  const auto endOutput = [this] {
    closeWriter(prepared_.configuration.process.stdoutWriter);
    closeWriter(prepared_.configuration.process.stderrWriter);
  };
  if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
    // A runtime that failed, or was killed, may have made the container all
    // the same: its init, when the pid file or the runtime's state names
    // one, is recorded first, so that the clean-up deletes the container and
    // awaits that init. The output is not pumped: a process nobody recorded
    // may hold the pipes' write ends for good.
    std::optional<pid_t> initPid = initPidIn(pidFile);
    if (!initPid) initPid = oci.recordedInitPid(prepared_.ociId);
    if (initPid) watchInit(*initPid);
    endOutput();
    failWithBootLog("cannot create container " + prepared_.key + ": " +
                        (runtimeEnded.timedOut ? oci.overrunText("create")
                         : endedAsPending      ? oci.pendingEndText("create")
                                               : runtimeEnd(oci, waitStatus)),
                    offset, runtimeWords);
  }
  if (!runtimeWords.empty()) appendToBootLog(trimmed(runtimeWords));
  const std::optional<pid_t> initPid = initPidIn(pidFile);
  if (!initPid) {
    endOutput();
    throw RuntimeError(RuntimeErrorCode::internal, "container " + prepared_.key + " has no init process");
  }
  pendingOut_ = std::move(out.read);
  pendingErr_ = std::move(err.read);
  watchInit(*initPid);
}

void LinuxContainerHandle::watchInit(pid_t initPid) {
  // The init was adopted when the runtime exited; a status that came before
  // this registration is kept for it.
  ChildReaper::instance().expect(initPid);
  {
    const std::lock_guard lock(mutex_);
    initPid_ = initPid;
  }
  initWatcher_ = std::thread([this, initPid] {
    const InitEnd end = initEndOf(ChildReaper::instance().wait(initPid));
    appendToBootLog("init of " + prepared_.key + " exited with status " + std::to_string(end.status));
    InitEnded ended;
    {
      const std::lock_guard lock(mutex_);
      initEnd_ = end;
      ended = std::move(endWatch_);
      endWatch_ = nullptr;
      initChanged_.notify_all();
    }
    if (ended) ended(end);
  });
}

void LinuxContainerHandle::start(std::stop_token stop) {
  const std::lock_guard lifecycle(lifecycle_);
  {
    const std::lock_guard lock(mutex_);
    if (!initPid_ || destroyed_) {
      throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " is not created");
    }
    if (started_) throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " was started");
  }
  const auto offset = bootLogSize();
  const std::string logFile = runtimeLog();
  startPumps();
  const CommandResult result = host_->ociRuntime()->start(prepared_.ociId, logFile, std::move(stop));
  // Also after a failure, unless the init still waits for the start: stop
  // then ends it the usual way (an init that never started ignores TERM, so
  // it is killed at once).
  const bool started = result.succeeded() || !host_->ociRuntime()->awaitsStart(prepared_.ociId);
  {
    const std::lock_guard lock(mutex_);
    started_ = started;
  }
  if (result.timedOut) {
    throw RuntimeError(RuntimeErrorCode::internal, "cannot start container " + prepared_.key + ": " + result.said());
  }
  if (!result.succeeded()) {
    // A runtime killed (by a stop) says nothing: how it ended is the reason.
    const std::string said = result.said();
    failWithBootLog("cannot start container " + prepared_.key, offset,
                    said.empty() ? runtimeEndOf(*host_->ociRuntime(), result.exitCode) : said);
  }
}

bool LinuxContainerHandle::awaitInitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return initChanged_.wait_for(lock, timeout, [this] { return initEnd_.has_value(); });
}

void LinuxContainerHandle::watchEnd(InitEnded ended) {
  std::optional<InitEnd> end;
  {
    const std::lock_guard lock(mutex_);
    end = initEnd_;
    endWatch_ = end ? nullptr : std::move(ended);
  }
  if (end && ended) ended(*end);
}

void LinuxContainerHandle::stop() {
  const std::lock_guard lifecycle(lifecycle_);
  endInit();
  // Its processes have ended with it: their output goes to readers that take
  // it within the grace, as at the engine's end, and no reader that stalls
  // holds their release for good.
  processes_->interruptAll();
}

void LinuxContainerHandle::endInit() {
  bool started = false;
  {
    const std::lock_guard lock(mutex_);
    if (!initPid_ || initEnd_ || destroyed_) return;
    started = started_;
  }
  const OciRuntimeCli& oci = *host_->ociRuntime();
  const std::optional<std::string> logFile = bootLog_ ? std::optional(runtimeLog()) : std::nullopt;
  // The init is the engine's own child (it came back through the
  // subreaper): when the runtime's kill fails or hangs, the engine signals
  // it itself, so no stop waits out its grace twice.
  const auto signalInit = [&](const CommandResult& killed, int signal) {
    if (killed.succeeded() || awaitInitExit(0ms)) return;
    host_->logger().error("Cannot signal container " + prepared_.key + " through " + oci.name() + " (" +
                          (killed.said().empty() ? runtimeEndOf(oci, killed.exitCode) : killed.said()) +
                          "); signalling its init");
    ::kill(*initPid_, signal);
  };
  if (started) {
    // catatonit hands TERM on to the main process and exits with it.
    signalInit(oci.kill(prepared_.ociId, "TERM", false, logFile), SIGTERM);
    if (awaitInitExit(host_->options().stopGrace)) return;
  }
  // A PID 1 without a handler ignores TERM, and one that never started has
  // nothing to hand it to. Its death ends every process of the container.
  signalInit(oci.kill(prepared_.ociId, "KILL", true, logFile), SIGKILL);
  if (!awaitInitExit(kKillTimeout)) {
    throw RuntimeError(RuntimeErrorCode::timeout, "container " + prepared_.key + " did not stop");
  }
}

std::vector<NetworkInterface> LinuxContainerHandle::networkInterfaces() const {
  return prepared_.configuration.interfaces;
}

ContainerStatistics LinuxContainerHandle::statistics() {
  {
    const std::lock_guard lock(mutex_);
    if (!initPid_ || destroyed_) {
      throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " is not running");
    }
  }
  return readCgroupStatistics(host_->cgroups(), host_->cgroupPathFor(prepared_.ociId));
}

std::shared_ptr<ProcessHandle> LinuxContainerHandle::exec(const std::string& processId,
                                                          const ConfigureProcess& configure) {
  {
    const std::lock_guard lock(mutex_);
    if (!started_ || !initPid_ || initEnd_ || destroyed_) {
      throw RuntimeError(RuntimeErrorCode::invalidState, "container " + prepared_.key + " is not running");
    }
  }
  const unsigned number = processes_->claim(processId);
  // A new process gets the main process's environment, folder and user,
  // not its arguments.
  const ContainerProcess& main = prepared_.configuration.process;
  ProcessConfiguration configuration;
  configuration.env = main.env;
  configuration.cwd = main.cwd;
  configuration.user = main.user;
  try {
    if (configure) configure(configuration);
  } catch (...) {
    processes_->release(processId);
    throw;
  }
  auto process = std::make_shared<LinuxProcessHandle>(ExecTarget{host_, prepared_.ociId, prepared_.bundle},
                                                      processes_, processId, number, std::move(configuration));
  processes_->track(processId, process);
  return process;
}

void LinuxContainerHandle::startPumps() {
  const std::chrono::milliseconds drainGrace = host_->options().outputDrainGrace.value_or(OutputPump::kDrainGrace);
  const auto startPump = [&](UniqueFd& pipe, const std::shared_ptr<Writer>& writer) {
    if (!pipe) return;
    pumps_.push_back(std::make_unique<OutputPump>(std::move(pipe), std::make_shared<DroppingAfterFailure>(writer),
                                                  pumpStop_, nullptr, drainGrace));
  };
  startPump(pendingOut_, prepared_.configuration.process.stdoutWriter);
  startPump(pendingErr_, prepared_.configuration.process.stderrWriter);
}

void LinuxContainerHandle::endPumps() {
  const auto until = std::chrono::steady_clock::now() + kOutputEndAfterContainer;
  const bool held = std::any_of(pumps_.begin(), pumps_.end(), [&](const auto& pump) { return !pump->endsBy(until); });
  if (held) {
    // Whatever holds them could hold them for ever: what is in them now is
    // passed on, anything later is not.
    host_->logger().error("The output pipes of container " + prepared_.key + " were still open " +
                          std::to_string(std::chrono::seconds(kOutputEndAfterContainer).count()) +
                          " s after its end, held by a process outside it; what they carry from now on is dropped");
    pumpStop_->raise();
  }
  pumps_.clear();
}

void LinuxContainerHandle::destroy() {
  const std::lock_guard lifecycle(lifecycle_);
  bool hadInit = false;
  bool firstCall = false;
  {
    const std::lock_guard lock(mutex_);
    if (released_) return;
    firstCall = !destroyed_;
    destroyed_ = true;
    hadInit = initPid_.has_value();
  }
  // What the runtime's delete said when it failed in this call: the
  // clean-up of the remains names it rather than waiting for a second one.
  std::optional<std::string> failedDelete;
  if (firstCall) {
    if (hadInit) {
      const CommandResult deleted =
          host_->ociRuntime()->forceDelete(prepared_.ociId, bootLog_ ? std::optional(runtimeLog()) : std::nullopt);
      if (!deleted.succeeded()) {
        const std::string said = deleted.said();
        failedDelete = said.empty() ? runtimeEndOf(*host_->ociRuntime(), deleted.exitCode) : said;
      }
      // The init is the engine's child: a delete that failed leaves it to
      // end directly, and the runtime's record of it is tried again by the
      // next teardown.
      if (!deleted.succeeded() && !awaitInitExit(0ms)) {
        host_->logger().error("Cannot delete container " + prepared_.key + "; killing its init");
        ::kill(*initPid_, SIGKILL);
      }
      if (!awaitInitExit(kKillTimeout)) {
        // The init is the engine's child: end it directly.
        host_->logger().error("The init of container " + prepared_.key + " did not exit; killing it");
        ::kill(*initPid_, SIGKILL);
      }
    }
    // As after a stop.
    processes_->interruptAll();
    // A container that never started still ends its output streams.
    startPumps();
    endPumps();
    if (initWatcher_.joinable()) initWatcher_.join();
  }
  // Each part is released whatever became of the others; what stays is
  // named, and the next call tries it again.
  std::vector<std::string> stayed;
  if (prepared_.rootfs) {
    const std::string device = prepared_.rootfs->device();
    try {
      prepared_.rootfs->unmount();
      if (const auto attached = prepared_.rootfs->stillAttached()) stayed.push_back(*attached);
    } catch (const std::exception& error) {
      // The device is cleared with the filesystem's last unmount, and the
      // run folder is never removed across the mount point it holds.
      stayed.push_back(std::string(error.what()) + " (its loop device " + device + " and the run folder " +
                       prepared_.bundle + " stay with it)");
    }
  }
  try {
    // Released once: by a later call the address may be another
    // container's.
    if (prepared_.address) host_->leases().release(*prepared_.address);
    prepared_.address.reset();
  } catch (const std::exception& error) {
    stayed.push_back(error.what());
  }
  try {
    removeContainerRemains(*host_, prepared_.ociId, prepared_.key, false, failedDelete);
  } catch (const std::exception& error) {
    stayed.push_back(error.what());
  }
  if (!stayed.empty()) {
    std::string text = "container " + prepared_.key + " is not wholly removed: " + stayed.front();
    for (std::size_t index = 1; index < stayed.size(); ++index) text += "; " + stayed[index];
    throw RuntimeError(RuntimeErrorCode::internal, text);
  }
  const std::lock_guard lock(mutex_);
  released_ = true;
}

}  // namespace mirn::runtime
