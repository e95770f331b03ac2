#include "cli/session/process_session.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <system_error>

#include "cli/session/output_copier.h"
#include "cli/session/signal_watch.h"
#include "cli/session/stdin_forwarder.h"
#include "cli/terminal_mode.h"
#include "logic/engine_client.h"
#include "logic/fd_socket_client.h"
#include "platform/standard_output.h"
#include "platform/unique_fd.h"
#include "platform/worker_pool.h"

namespace mirn::cli {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

constexpr int kSessionEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// Whether a copy of the process's output failed, or its reader left some of
// it unread.
bool outputLost() {
  return outputFailure() || readerHasGone(STDOUT_FILENO) || readerHasGone(STDERR_FILENO);
}

std::optional<winsize> outputSize() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return std::nullopt;
  return size;
}

}  // namespace

asio::awaitable<std::int32_t> runProcessSession(std::shared_ptr<EngineClient> client, std::string instanceId,
                                                std::string containerName, std::vector<std::string> command,
                                                bool interactive, bool tty) {
  std::cout.flush();
  std::cerr.flush();
  // Forwarded input that is no terminal goes through a pipe, as without a
  // terminal: the process reads exactly its bytes, then their end. No byte
  // written into a terminal ends an input faithfully, as what the terminal
  // makes of Ctrl-D depends on its mode at the moment the process reads.
  if (interactive && tty && ::isatty(STDIN_FILENO) != 1) {
    std::cerr << "mirn: the input is not a terminal: running without one\n";
    tty = false;
  }
  // Every key, Ctrl-C included, goes to the process as a byte. SIGINT is
  // the session's own (see SignalWatch and endByInterrupt below); the other
  // ending signals put the user's settings back before they end the tool.
  std::optional<TerminalModeChange> rawMode;
  if (interactive && tty) rawMode.emplace(::cfmakeraw, kSessionEndingSignals);

  Pipe input = makePipe();
  Pipe output = makePipe();
  std::optional<Pipe> errors;
  if (!tty) errors = makePipe();

  const std::string socketPath = co_await client->fdSocketPath();
  const CreateProcessFDRequest request{std::move(instanceId), std::move(containerName), std::move(command), tty};
  std::optional<int> stderrFD;
  if (errors) stderrFD = errors->write.get();
  auto create = [&] {
    return FDSocketClient::createProcess(socketPath, request, input.read.get(), output.write.get(), stderrFD);
  };
  FDSocketClient::CreatedProcess created = co_await runBlocking(std::move(create));
  const std::string processId = created.processId;
  // The engine holds its own copies; ours would keep the output pipes from
  // ever reaching end of file.
  input.read.reset();
  output.write.reset();
  if (errors) errors->write.reset();

  // The creating connection stays open until the start has been answered:
  // the engine withdraws a process whose connection closes before that, so
  // one this tool leaves unstarted (it fails or is killed) is released.
  co_await client->startProcess(processId);
  created.connection.reset();
  if (tty) {
    if (const auto size = outputSize()) co_await client->resizeProcess(processId, size->ws_col, size->ws_row);
  }

  // Watching first: once the process has read any input, Ctrl-C is handled.
  const bool raw = rawMode && rawMode->active();
  std::optional<SignalWatch> signals;
  signals.emplace(co_await asio::this_coro::executor, client, processId, interactive, tty, raw);
  // Ctrl-C while a reader takes nothing of the output: neither the process
  // nor the engine can end the session then (a process that ended waits for
  // its output to be taken), so the tool ends as a shell's foreground job
  // does, the terminal restored.
  // Once, for both copies.
  std::once_flag ending;
  auto endByInterrupt = [&rawMode, &ending] {
    std::call_once(ending, [&rawMode] {
      if (rawMode) rawMode->restore();
      endBySignal(SIGINT);
    });
  };
  OutputCopier outputCopy(std::move(output.read), STDOUT_FILENO, signals->interrupted(), endByInterrupt);
  std::optional<OutputCopier> errorCopy;
  if (errors) errorCopy.emplace(std::move(errors->read), STDERR_FILENO, signals->interrupted(), endByInterrupt);
  // With a terminal in the engine fd 0 is a terminal too, whose end is its
  // hang-up: closing the pipe then would hang the process's terminal up.
  std::optional<StdinForwarder> forwarder;
  if (interactive) {
    forwarder.emplace(STDIN_FILENO, std::move(input.write),
                      tty ? StdinForwarder::InputEnd::none : StdinForwarder::InputEnd::close);
  }

  const std::int32_t code = co_await client->waitProcess(processId);
  signals->processEnded();
  // A status the process reached on its own: one it reached before any of
  // its output was lost, or one the pipe the tool closed on it cannot have
  // caused (that ends it by SIGPIPE, or SIGHUP through its terminal). The
  // order alone does not tell: an engine ends the input of a process that
  // ended, and a job it left may write, and fail the copy, before the
  // process's status reaches the tool.
  const bool causedByClosedOutput = code == 128 + SIGPIPE || code == 128 + SIGHUP;
  const bool failedOnItsOwn = code != 0 && (!outputLost() || !causedByClosedOutput);
  co_await signals->awaitEndingSignal();

  forwarder.reset();
  // The watch stays while the output drains: a Ctrl-C still ends a drain
  // that waits on a reader that takes nothing.
  auto drain = [&] {
    outputCopy.finish();
    if (errorCopy) errorCopy->finish();
  };
  co_await runBlocking(std::move(drain));
  signals.reset();
  if (rawMode) rawMode->restore();
  if (outputLost() && !failedOnItsOwn) co_return 0;
  co_return code;
}

}  // namespace mirn::cli
