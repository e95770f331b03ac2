#include "engine/services/process_registry.h"

#include <utility>

#include "platform/long_call.h"
#include "runtime/container.h"

namespace mirn {

// g++ 12: a lambda passed in a co_await expression gets a name first.

asio::awaitable<void> ProcessRegistry::add(std::string processId, Process process) {
  auto work = [this, &processId, &process] {
    processes_[processId] = Entry{std::move(process)};
    logger_.info("Registered process " + processId);
  };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::get(std::string processId) {
  auto work = [this, &processId]() -> Process {
    const auto found = processes_.find(processId);
    return found == processes_.end() ? nullptr : found->second.process;
  };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::claim(std::string processId) {
  auto work = [this, &processId]() -> Process {
    const auto found = processes_.find(processId);
    if (found == processes_.end()) return nullptr;
    ++found->second.claims;
    return found->second.process;
  };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> ProcessRegistry::unclaim(std::string processId) {
  auto work = [this, &processId] {
    const auto found = processes_.find(processId);
    if (found != processes_.end() && found->second.claims > 0) --found->second.claims;
  };
  co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::withdraw(std::string processId) {
  auto work = [this, &processId]() -> Process {
    const auto found = processes_.find(processId);
    if (found == processes_.end() || found->second.claims > 0) return nullptr;
    Process process = std::move(found->second.process);
    processes_.erase(found);
    logger_.info("Withdrew process " + processId);
    return process;
  };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<ProcessRegistry::Process> ProcessRegistry::remove(std::string processId) {
  auto work = [this, &processId]() -> Process {
    const auto found = processes_.find(processId);
    if (found == processes_.end()) return nullptr;
    Process process = std::move(found->second.process);
    processes_.erase(found);
    logger_.info("Removed process " + processId);
    return process;
  };
  co_return co_await runBlocking(strand_, std::move(work));
}

asio::awaitable<void> withdrawAndRelease(ProcessRegistry& registry, std::string processId) {
  const ProcessRegistry::Process withdrawn = co_await registry.withdraw(std::move(processId));
  if (!withdrawn) co_return;
  auto release = [withdrawn] { withdrawn->remove(); };
  co_await runBlocking(std::move(release));
}

asio::awaitable<runtime::ExitStatus> waitAndRelease(ProcessRegistry::Process process) {
  auto wait = [process] { return process->wait(); };
  const runtime::ExitStatus status = co_await runLongCall(std::move(wait));
  auto release = [process] { process->remove(); };
  co_await runBlocking(std::move(release));
  co_return status;
}

}  // namespace mirn
