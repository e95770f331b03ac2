#include "runtime/linux/process_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/atomic_file.h"
#include "platform/bounded_text.h"
#include "runtime/errors.h"
#include "runtime/linux/child_reaper.h"
#include "runtime/linux/command_runner.h"
#include "runtime/linux/console_socket.h"
#include "runtime/linux/mount_table.h"
#include "runtime/linux/oci_runtime_cli.h"
#include "runtime/linux/pidfd.h"
#include "runtime/linux/pipe.h"

namespace mirn::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long a killed process may take to end before crun itself is killed.
constexpr auto kKillGrace = 10s;
constexpr auto kPollInterval = 10ms;

UniqueFd duplicate(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("cannot duplicate a descriptor: ") + std::strerror(errno));
  }
  return copy;
}

std::optional<pid_t> readPidFile(const std::string& path) {
  const std::string text = readTextFile(path);
  const long pid = std::atol(text.c_str());
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The runtime's messages in its log: runc writes logfmt lines whose msg is
// the text, crun plain lines.
std::string runtimeLogMessages(const std::string& log) {
  std::string messages;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::string message = line;
    if (const auto start = line.find("msg=\""); start != std::string::npos) {
      message.clear();
      for (std::size_t at = start + 5; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        message += line[at];
      }
    }
    if (!messages.empty()) messages += "; ";
    messages += message;
  }
  return messages;
}

bool hasVariable(const std::vector<std::string>& env, const std::string& name) {
  const std::string prefix = name + "=";
  for (const auto& entry : env) {
    if (entry.starts_with(prefix)) return true;
  }
  return false;
}

std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

// The first `most` bytes of the regular file at `path`, never through a
// link; nothing when there is no such file.
std::string fileHead(const std::string& path, std::size_t most) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status{};
  if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string text(most, '\0');
  std::size_t filled = 0;
  while (filled < most) {
    const ssize_t count = ::read(file.get(), text.data() + filled, most - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    filled += static_cast<std::size_t>(count);
  }
  text.resize(filled);
  return text;
}

// ESRCH: the process has ended, which is what the caller wanted or no
// longer matters.
void signalThrough(const UniqueFd& pidfd, int signal) {
  if (!pidfd) return;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) != 0 && errno != ESRCH) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "cannot send signal " + std::to_string(signal) + ": " + std::strerror(errno));
  }
}

// A signal passed on reaches what the process runs too, as a key typed at a
// terminal reaches its foreground job: a shell that waits for its command
// would otherwise go on waiting, and the command never learn of it. Both
// runtimes start every process in a session and group of its own, with a
// terminal or without one: runc's init calls setsid before it becomes the
// process; crun's short-lived child that forks the process calls it, so the
// group's id is that child's, which no other process can take while the
// group lives. Neither has an option for a process's group, and a wrapper
// would change what runs, so the engine takes the group they make. A session
// other than the engine's own (crun runs in it) was made below crun, so each
// process in it descends from the process's start: the process's group holds
// nothing else. A runtime that made no session would leave the process in
// the engine's: it alone is signalled then. The group is read while the
// pidfd says the process runs, so it is the process's and its id is taken.
// What remains is the moment between that check and the kill, in which the
// process and its whole group would have to end, crun reap it, and the pids
// wrap around to give the id to a new group: a kill through a pid has that
// race too.
void signalGroupThrough(const UniqueFd& pidfd, pid_t pid, int signal) {
  if (!pidfd) return;
  const pid_t session = ::getsid(pid);
  const pid_t group = ::getpgid(pid);
  if (session > 0 && group > 0 && session != ::getsid(0) && !hasEnded(pidfd)) {
    if (::kill(-group, signal) != 0 && errno != ESRCH) {
      throw RuntimeError(RuntimeErrorCode::internal,
                         "cannot send signal " + std::to_string(signal) + ": " + std::strerror(errno));
    }
    return;
  }
  signalThrough(pidfd, signal);
}

}  // namespace

unsigned ProcessTable::claim(const std::string& id) {
  static std::atomic<unsigned> next = 0;
  const std::lock_guard lock(mutex_);
  if (!live_.try_emplace(id).second) throw RuntimeError(RuntimeErrorCode::invalidState, "Process " + id + " exists");
  return next++;
}

void ProcessTable::track(const std::string& id, std::weak_ptr<ProcessHandle> process) {
  const std::lock_guard lock(mutex_);
  if (const auto found = live_.find(id); found != live_.end()) found->second = std::move(process);
}

void ProcessTable::release(const std::string& id) {
  const std::lock_guard lock(mutex_);
  live_.erase(id);
}

void ProcessTable::interruptAll() {
  std::vector<std::shared_ptr<ProcessHandle>> processes;
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [id, process] : live_) {
      if (auto held = process.lock()) processes.push_back(std::move(held));
    }
  }
  for (const auto& process : processes) process->interrupt();
}

LinuxProcessHandle::LinuxProcessHandle(ExecTarget target, std::shared_ptr<ProcessTable> table, std::string id,
                                       unsigned number, ProcessConfiguration configuration)
    : target_(std::move(target)),
      table_(std::move(table)),
      id_(std::move(id)),
      number_(number),
      configuration_(std::move(configuration)) {}

LinuxProcessHandle::~LinuxProcessHandle() {
  try {
    bool removed = false;
    {
      const std::lock_guard lock(mutex_);
      removed = removed_;
    }
    if (!removed) remove();
  } catch (const std::exception& error) {
    target_.host->logger().error("Cannot remove process " + id_ + ": " + error.what());
  }
}

std::string LinuxProcessHandle::file(const std::string& extension) const {
  return target_.bundle + "/p/" + std::to_string(number_) + "." + extension;
}

void LinuxProcessHandle::checkNotRemoved() const {
  if (removed_) throw RuntimeError(RuntimeErrorCode::notFound, "Process " + id_ + " not found");
}

void LinuxProcessHandle::writeProcessFile() const {
  // The privileges are the main process's: an exec gets exactly what the
  // file says, nothing by default.
  const auto config = nlohmann::json::parse(readTextFile(target_.bundle + "/config.json"));
  const nlohmann::json& main = config.at("process");

  std::vector<std::string> env = configuration_.env;
  if (configuration_.terminal && !hasVariable(env, "TERM")) env.push_back("TERM=xterm");
  const ProcessUser& user = configuration_.user;
  nlohmann::json processUser{{"uid", user.uid}, {"gid", user.gid}};
  if (user.umask) processUser["umask"] = *user.umask;
  if (!user.additionalGids.empty()) processUser["additionalGids"] = user.additionalGids;
  nlohmann::json process{{"terminal", configuration_.terminal},
                         {"user", processUser},
                         {"args", configuration_.args},
                         {"env", env},
                         {"cwd", configuration_.cwd.empty() ? "/" : configuration_.cwd}};
  for (const char* key : {"capabilities", "rlimits", "noNewPrivileges"}) {
    if (main.contains(key)) process[key] = main.at(key);
  }

  const fs::path folder = target_.bundle + "/p";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  writeFileAtomically(file("json"), process.dump(), 0600);
}

void LinuxProcessHandle::start() {
  const std::lock_guard lifecycle(lifecycle_);
  {
    const std::lock_guard lock(mutex_);
    checkNotRemoved();
    if (started_) throw RuntimeError(RuntimeErrorCode::invalidState, "Process " + id_ + " was started");
  }
  if (configuration_.args.empty()) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Process " + id_ + " has no program to run");
  }
  writeProcessFile();
  fs::remove(file("pid"));
  fs::remove(file("log"));

  // With a terminal crun's own standard streams go nowhere: the process
  // has the terminal.
  const bool terminal = configuration_.terminal;
  std::optional<ConsoleSocket> console;
  if (terminal) console.emplace(file("sock"));
  Pipe in = !terminal && configuration_.stdinStream ? makePipe() : Pipe{};
  Pipe out = !terminal && configuration_.stdoutWriter ? makePipe() : Pipe{};
  Pipe err = !terminal && configuration_.stderrWriter ? makePipe() : Pipe{};

  const OciRuntimeCli& oci = *target_.host->ociRuntime();
  const pid_t crunPid = oci.spawnExec(target_.ociId, file("json"), file("pid"), file("log"),
                                      console ? std::optional(console->path()) : std::nullopt, in.read.get(),
                                      out.write.get(), err.write.get());
  {
    const std::lock_guard lock(mutex_);
    started_ = true;
    // Opened before crun can be reaped, so the pid is still crun's.
    crunPidfd_ = openPidfd(crunPid);
  }
  // crun and the process hold the child ends now; with ours open, end of
  // file would never come.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  watcher_ = std::thread([this, crunPid] {
    const int code = exitCodeOf(ChildReaper::instance().wait(crunPid));
    const std::lock_guard lock(mutex_);
    exitCode_ = code;
    exited_.notify_all();
  });
  // Without a terminal crun's standard streams are the process's: read from
  // now on, so that a crun which writes much before the process runs never
  // blocks on them.
  if (!terminal) startPumps(std::move(in.write), std::move(out.read), std::move(err.read));

  std::string overrun;
  const std::optional<pid_t> pid = awaitProcess(console ? &*console : nullptr, overrun);
  if (!pid) {
    // What came of crun passes on without waiting for more.
    const std::lock_guard lock(mutex_);
    if (stop_) stop_->raise();
    if (inputStop_) inputStop_->raise();
  }
  if (!overrun.empty()) throw RuntimeError(RuntimeErrorCode::internal, "Cannot start process " + id_ + ": " + overrun);
  if (!pid) {
    // crun's own complaint is in its log; without a terminal its stderr is
    // the process's.
    std::string reason = boundedText(runtimeLogMessages(fileHead(file("log"), kMaxKeptOutput)));
    if (reason.empty()) {
      const std::lock_guard lock(mutex_);
      reason = "exit status " + std::to_string(exitCode_.value_or(-1));
    }
    throw RuntimeError(RuntimeErrorCode::internal, "Cannot start process " + id_ + ": " + reason);
  }
  {
    const std::lock_guard lock(mutex_);
    // A process that has already ended has no pidfd; kill then does nothing.
    processPidfd_ = openPidfd(*pid);
    processPid_ = *pid;
  }
  if (terminal) startPumps({}, {}, {});
}

std::optional<pid_t> LinuxProcessHandle::awaitProcess(ConsoleSocket* console, std::string& overrun) {
  const OciRuntimeCli& oci = *target_.host->ociRuntime();
  const auto until = std::chrono::steady_clock::now() + oci.callDeadline();
  // The engine's Shutdown ends it as it ends every pending runtime call.
  const RuntimeCallStop callEnd = oci.callStop();
  std::optional<pid_t> pid;
  for (;;) {
    bool crunExited = false;
    if (console && !master_) {
      if (auto master = console->receiveMaster(static_cast<int>(kPollInterval.count()))) {
        const std::lock_guard lock(mutex_);
        master_ = std::move(*master);
      }
      const std::lock_guard lock(mutex_);
      crunExited = exitCode_.has_value();
    } else {
      std::unique_lock lock(mutex_);
      crunExited = exited_.wait_for(lock, kPollInterval, [this] { return exitCode_.has_value(); });
    }
    // The pid file appears once crun has forked the process.
    if (!pid) pid = readPidFile(file("pid"));
    if (pid && (!console || master_)) return pid;
    if (crunExited) {
      // A process that ended at once still named itself, and a terminal
      // sent before crun exited waits in the socket.
      if (console && !master_) {
        if (auto master = console->receiveMaster(0)) {
          const std::lock_guard lock(mutex_);
          master_ = std::move(*master);
        }
      }
      return pid ? pid : readPidFile(file("pid"));
    }
    // A crun that has not started the process by its deadline, or whose
    // container stops meanwhile (or whose caller has gone), is killed, and
    // the process with it when it has one.
    bool interrupted = false;
    {
      const std::lock_guard lock(mutex_);
      interrupted = interrupted_;
    }
    if (interrupted || callEnd.endedAsPending() || std::chrono::steady_clock::now() >= until) {
      overrun = interrupted                ? oci.name() + " exec was ended: its container stopped or its caller has gone"
                : callEnd.endedAsPending() ? oci.pendingEndText("exec")
                                           : oci.overrunText("exec");
      if (pid) signalThrough(openPidfd(*pid), SIGKILL);
      std::unique_lock lock(mutex_);
      signalThrough(crunPidfd_, SIGKILL);
      exited_.wait(lock, [this] { return exitCode_.has_value(); });
      return std::nullopt;
    }
  }
}

void LinuxProcessHandle::startPumps(UniqueFd stdinPipe, UniqueFd stdoutPipe, UniqueFd stderrPipe) {
  {
    const std::lock_guard lock(mutex_);
    stop_ = std::make_shared<StopSignal>();
    inputStop_ = std::make_shared<StopSignal>();
    if (interrupted_) {
      stop_->raise();
      inputStop_->raise();
    }
  }
  const auto& grace = target_.host->options().outputDrainGrace;
  const std::chrono::milliseconds drainGrace = grace.value_or(OutputPump::kDrainGrace);
  if (master_) {
    // Copied before any pump runs: a hang-up closes the master.
    UniqueFd outputCopy = duplicate(master_.get());
    // The input pump first: the output pump's end reaches it.
    if (configuration_.stdinStream) {
      input_ = std::make_unique<InputPump>(configuration_.stdinStream, duplicate(master_.get()), inputStop_,
                                           [this] { hangUp(); });
    }
    // Without a writer the terminal is still drained, or the process would
    // block on a full terminal. A writer whose reader has gone hangs the
    // terminal up, as a closed window does.
    auto readerGone = [this] {
      if (input_) input_->abandon();
      hangUp();
    };
    outputs_.push_back(std::make_unique<OutputPump>(std::move(outputCopy), configuration_.stdoutWriter, stop_,
                                                    readerGone, drainGrace));
    return;
  }
  if (stdoutPipe) {
    outputs_.push_back(
        std::make_unique<OutputPump>(std::move(stdoutPipe), configuration_.stdoutWriter, stop_, nullptr, drainGrace));
  }
  if (stderrPipe) {
    outputs_.push_back(
        std::make_unique<OutputPump>(std::move(stderrPipe), configuration_.stderrWriter, stop_, nullptr, drainGrace));
  }
  if (stdinPipe) input_ = std::make_unique<InputPump>(configuration_.stdinStream, std::move(stdinPipe), inputStop_);
}

void LinuxProcessHandle::hangUp() {
  // The output pump passes on what is readable and closes its copy of the
  // master; the input pump has closed its own, or closes it once abandoned.
  stop_->raise();
  inputStop_->raise();
  const std::lock_guard lock(mutex_);
  master_.reset();
}

void LinuxProcessHandle::interrupt() {
  const std::lock_guard lock(mutex_);
  interrupted_ = true;
  if (stop_) stop_->raise();
  if (inputStop_) inputStop_->raise();
}

ExitStatus LinuxProcessHandle::wait(std::optional<double> seconds) {
  std::unique_lock lock(mutex_);
  checkNotRemoved();
  if (!started_) throw RuntimeError(RuntimeErrorCode::invalidState, "Process " + id_ + " is not started");
  const auto ended = [this] { return exitCode_.has_value(); };
  if (!seconds) {
    exited_.wait(lock, ended);
  } else if (!exited_.wait_for(lock, std::chrono::duration<double>(std::max(0.0, *seconds)), ended)) {
    throw RuntimeError(RuntimeErrorCode::timeout,
                       "Process " + id_ + " did not exit within " + secondsText(*seconds) + " seconds");
  }
  return ExitStatus{*exitCode_};
}

void LinuxProcessHandle::kill(int signal) {
  if (signal < 1 || signal > 64) {
    throw RuntimeError(RuntimeErrorCode::invalidArgument, "Signal " + std::to_string(signal) + " is out of range");
  }
  const std::lock_guard lock(mutex_);
  checkNotRemoved();
  if (!started_) throw RuntimeError(RuntimeErrorCode::invalidState, "Process " + id_ + " is not started");
  if (exitCode_) return;
  signalGroupThrough(processPidfd_, processPid_, signal);
}

void LinuxProcessHandle::resize(std::uint16_t cols, std::uint16_t rows) {
  const std::lock_guard lock(mutex_);
  checkNotRemoved();
  if (!configuration_.terminal) {
    throw RuntimeError(RuntimeErrorCode::invalidState, "Process " + id_ + " has no terminal");
  }
  if (!master_) {
    throw RuntimeError(RuntimeErrorCode::invalidState,
                       "Process " + id_ + (started_ ? "'s terminal has hung up" : " is not started"));
  }
  const winsize size{rows, cols, 0, 0};
  if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) {
    throw RuntimeError(RuntimeErrorCode::internal, std::string("cannot resize the terminal: ") + std::strerror(errno));
  }
}

void LinuxProcessHandle::killAndReap() {
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return exitCode_.has_value(); };
  if (!ended()) {
    signalThrough(processPidfd_, SIGKILL);
    // crun ends with its process; one that does not (or never started the
    // process) is killed itself, which the reaper's registration keeps safe.
    if (!exited_.wait_for(lock, kKillGrace, ended)) {
      signalThrough(crunPidfd_, SIGKILL);
      exited_.wait(lock, ended);
    }
  }
  lock.unlock();
  if (watcher_.joinable()) watcher_.join();
}

void LinuxProcessHandle::closeWriters() const {
  for (const auto& writer : {configuration_.stdoutWriter, configuration_.stderrWriter}) {
    if (!writer) continue;
    try {
      writer->close();
    } catch (...) {
    }
  }
}

void LinuxProcessHandle::remove() {
  const std::lock_guard lifecycle(lifecycle_);
  bool started = false;
  bool endedAlone = false;
  {
    const std::lock_guard lock(mutex_);
    checkNotRemoved();
    started = started_;
    endedAlone = exitCode_.has_value();
  }
  bool cut = false;
  if (started) {
    killAndReap();
    // The input has no reader left. A process that was running is stopped:
    // output still buffered is passed on without waiting for more (a
    // background job may hold the other end open), and a reader that takes
    // nothing holds it only for the pumps' grace. The output of one that
    // ended by itself flows on to its end of file.
    if (inputStop_) inputStop_->raise();
    if (stop_ && !endedAlone) stop_->raise();
    if (input_) input_->stop();
    for (auto& pump : outputs_) {
      pump->join();
      cut = cut || pump->cut();
    }
    // A failed start ran no pump.
    if (!stop_) closeWriters();
  } else {
    closeWriters();
  }
  std::error_code ignored;
  for (const char* extension : {"json", "pid", "log", "sock"}) fs::remove(file(extension), ignored);
  table_->release(id_);
  {
    const std::lock_guard lock(mutex_);
    removed_ = true;
    master_.reset();
    processPidfd_.reset();
    crunPidfd_.reset();
  }
  if (cut) {
    throw RuntimeError(RuntimeErrorCode::internal,
                       "The output of process " + id_ + " was cut: its reader had not taken it all when it was stopped");
  }
}

}  // namespace mirn::runtime
