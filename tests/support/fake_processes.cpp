/*
 * Runs real host commands on the standard streams a client passes over a socket. The server thread
 * takes one create request per connection, records it and files a Process under a new id, but
 * starts nothing. Later calls reach answer(), which finds the process by that id: StartProcess
 * forks the command, and WaitProcess waits for the event that the process's reaping thread sets.
 * mutex_ guards the records and the id map, and eventfds wake the threads that block in poll.
 */
#include "fake_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "logic/fd_passing_socket.h"
#include "platform/json_coding.h"
#include "rpc_harness.h"
#include "scripted_services.h"
#include "vantorell/engine/v1/engine.pb.h"
#include "wire/rpc_error.h"

namespace mirn::testing {

namespace v1 = ::vantorell::engine::v1;

namespace {

// Nothing reads the eventfd back, so once written it stays readable and every thread that polls
// it, now or later, sees the stop.
void signalStop(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(event, &one, sizeof one);
}

// Waits until `descriptor` is readable (or hung up); false once `stop` is set.
bool readable(int descriptor, int stop) {
  for (;;) {
    pollfd watched[2] = {{descriptor, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop is looked at first, so it wins even when data is waiting too.
    if (watched[1].revents != 0) return false;
    if (watched[0].revents != 0) return true;
  }
}

// Copies `from` to `to` until end of file, an error (a pseudo-terminal's
// master reads EIO once the process side is gone) or `stop`; true when a
// write failed.
bool pump(int from, int to, int stop) {
  // As the engine's pumps: a reader that has gone is EPIPE, not a signal.
  sigset_t pipeSignal;
  // The mask belongs to the calling thread; each pump runs on a thread of its own, so the rest of
  // the program keeps its handling of SIGPIPE.
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  std::array<char, 4096> buffer;
  while (readable(from, stop)) {
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    // A write may take less than it was given: of 4096 bytes read, a first write of 1000 leaves
    // 3096 for the next round.
    for (ssize_t written = 0; written < count;) {
      const ssize_t result = ::write(to, buffer.data() + written, static_cast<std::size_t>(count - written));
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) return true;
      written += result;
    }
  }
  return false;
}

}  // namespace

// One created process, from its request to its exit. It is held by shared_ptr, so a call that has
// found it can keep using it without the lock, even across a suspension.
struct FakeProcesses::Process {
  CreateProcessFDRequest request;
  std::size_t record = 0;  // its index in `created_`
  UniqueFd connection;     // the creating connection, kept as the engine does
  std::vector<UniqueFd> streams;  // stdin, stdout and, without a terminal, stderr
  UniqueFd terminal;              // the pseudo-terminal's master side
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
  pid_t pid = -1;
  int status = -1;
  wire::testing::Event exited;
  std::vector<std::thread> threads;

  // The stop ends the pumps and the kill lets waitpid return, so the joins finish. They come
  // before the members go, because the threads use the descriptors, `pid` and `exited` through
  // `this`.
  ~Process() {
    end();
    for (auto& thread : threads) thread.join();
  }

  void end() {
    signalStop(stop.get());
    // `pid` is -1 until the fork, and kill() with -1 would signal every process this one may
    // signal.
    if (pid > 0 && !exited.isSet()) ::kill(pid, SIGKILL);
  }

  // Forks the command on the client's streams, or on a pseudo-terminal with two pump threads
  // between it and those streams. A last thread reaps the child. A failure before or at the fork
  // throws, so the call that asked for the start fails.
  void start() {
    std::vector<std::string> words = request.command;
    std::vector<char*> argv;
    // The argument array is built before the fork, since allocating memory in the child of a
    // threaded program could deadlock.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    UniqueFd follower;
    if (request.terminal) {
      terminal.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
      char name[128];
      if (!terminal || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0 ||
          ::ptsname_r(terminal.get(), name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal");
      }
      follower.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
      if (!follower) throw std::runtime_error("cannot open the pseudo-terminal");
    }
    const int input = request.terminal ? follower.get() : streams.at(0).get();
    const int output = request.terminal ? follower.get() : streams.at(1).get();
    // With just two streams handed over, errors share the output stream. Fewer than two make at()
    // throw.
    const int errors = request.terminal ? follower.get() : streams.at(streams.size() > 2 ? 2 : 1).get();
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls until exec.
      if (request.terminal) {
        ::setsid();
        ::ioctl(follower.get(), TIOCSCTTY, 0);
      }
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGPIPE, SIG_DFL);
      if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) ::_exit(126);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    // The parent must drop its copy of the follower side; while it stayed open, the master would
    // not report the hang-up when the child's side closes.
    follower.reset();
    if (request.terminal) {
      threads.emplace_back([this] { pump(streams.at(0).get(), terminal.get(), stop.get()); });
      threads.emplace_back([this] {
        // As the engine does, output that cannot be passed on hangs the
        // terminal up.
        if (pump(terminal.get(), streams.at(1).get(), stop.get()) && !exited.isSet()) ::kill(pid, SIGHUP);
        // Closing this copy of the client's output gives its reader an end of file once all output
        // has been passed on.
        streams.at(1).reset();
      });
    } else {
      // The child has its own copies; keeping these open would hold back the client's end of file
      // after the command exits.
      streams.clear();
    }
    threads.emplace_back([this] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      // An exit with code 3 gives 3, an end by SIGKILL (9) gives 137. The status is stored before
      // the event is set, because WaitProcess reads it on waking.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      exited.set();
    });
  }
};

// The socket listens before the thread starts, so a client may connect as soon as the constructor
// returns.
FakeProcesses::FakeProcesses(const std::string& socketPath)
    : listener_(FDPassingSocket::listen(socketPath)), stop_(::eventfd(0, EFD_CLOEXEC)) {
  server_ = std::thread([this] { serve(); });
}

FakeProcesses::~FakeProcesses() { stop(); }

void FakeProcesses::stop() {
  signalStop(stop_.get());
  // The server thread is joined before the processes are ended, so none can be added after the
  // loop. A second call finds no thread to join and merely signals again.
  if (server_.joinable()) server_.join();
  const std::lock_guard lock(mutex_);
  for (const auto& [id, process] : processes_) process->end();
}

void FakeProcesses::refuse(std::string error) {
  const std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

std::vector<CreatedProcess> FakeProcesses::created() const {
  const std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::pair<unsigned, unsigned>> FakeProcesses::appliedSizes() const {
  const std::lock_guard lock(mutex_);
  return appliedSizes_;
}

void FakeProcesses::serve() {
  while (readable(listener_.get(), stop_.get())) {
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    try {
      accept(std::move(connection));
    } catch (const std::exception&) {
      // A client that went away or sent nonsense gets no process.
    }
  }
}

void FakeProcesses::accept(UniqueFd connection) {
  FDMessage message = FDPassingSocket::receive(connection.get(), 3, 65536);
  auto process = std::make_shared<Process>();
  process->request = decodeJson<CreateProcessFDRequest>(message.data, DateStrategy::secondsSince1970);
  process->streams = std::move(message.fds);
  process->connection = std::move(connection);
  CreateProcessFDResponse response;
  {
    const std::lock_guard lock(mutex_);
    // Refused requests are recorded too but take no id. After one refusal, the first accepted
    // request has record 1 and id "process-1". Neither container shrinks, so indexes and ids stay
    // valid.
    created_.push_back({process->request, process->streams.size()});
    if (refusal_) {
      response = CreateProcessFDResponse::withError(*refusal_);
    } else {
      const std::string id = "process-" + std::to_string(processes_.size() + 1);
      process->record = created_.size() - 1;
      processes_[id] = process;
      response = CreateProcessFDResponse::withProcessId(id);
    }
  }
  // The reply goes out after the process is filed, so the client can use the id at once.
  FDPassingSocket::send(process->connection.get(), {}, encodeJson(response, DateStrategy::secondsSince1970));
}

void FakeProcesses::noteConnection(const Process& process, std::optional<bool> CreatedProcess::*field) {
  // The client sends nothing after its request: readable means hung up.
  pollfd watched{process.connection.get(), POLLIN, 0};
  // A zero timeout makes poll a pure check: 0 means nothing to read and no hang-up, hence still
  // connected.
  const bool connected = ::poll(&watched, 1, 0) == 0;
  const std::lock_guard lock(mutex_);
  created_.at(process.record).*field = connected;
}

std::shared_ptr<FakeProcesses::Process> FakeProcesses::find(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  const auto found = processes_.find(id);
  if (found == processes_.end()) throw wire::RpcError(grpc::StatusCode::NOT_FOUND, "no process " + id);
  return found->second;
}

bool FakeProcesses::handles(const std::string& method) {
  return method == "StartProcess" || method == "WaitProcess" || method == "ResizeProcess" || method == "KillProcess";
}

asio::awaitable<void> FakeProcesses::answer(wire::testing::ScriptedCall& call) {
  if (call.method == "StartProcess") {
    const auto process = find(static_cast<const v1::StartProcessRequest&>(call.request).process_id());
    noteConnection(*process, &CreatedProcess::connectedAtStart);
    process->start();
  } else if (call.method == "WaitProcess") {
    const auto process = find(static_cast<const v1::WaitProcessRequest&>(call.request).process_id());
    noteConnection(*process, &CreatedProcess::connectedAtWait);
    // This suspends the coroutine instead of blocking its thread, which leaves that thread free
    // for other calls such as KillProcess.
    co_await process->exited.wait();
    static_cast<v1::WaitProcessResponse&>(call.response).set_exit_code(process->status);
  } else if (call.method == "ResizeProcess") {
    const auto& request = static_cast<const v1::ResizeProcessRequest&>(call.request);
    const auto process = find(request.process_id());
    winsize size{};
    size.ws_col = static_cast<unsigned short>(request.width());
    size.ws_row = static_cast<unsigned short>(request.height());
    // A process without a terminal, or one not started yet, skips the resize without an error, and
    // the size is recorded only when the ioctl succeeded.
    if (process->terminal && ::ioctl(process->terminal.get(), TIOCSWINSZ, &size) == 0) {
      const std::lock_guard lock(mutex_);
      appliedSizes_.emplace_back(request.width(), request.height());
    }
  } else if (call.method == "KillProcess") {
    const auto& request = static_cast<const v1::KillProcessRequest&>(call.request);
    const auto process = find(request.process_id());
    if (process->pid > 0 && !process->exited.isSet()) ::kill(process->pid, request.signal());
  }
}

}  // namespace mirn::testing
