// The fake engine's processes: a descriptor server that takes the standard
// streams a client hands over, runs the requested command as a host process
// on them (behind a pseudo-terminal when asked) and answers the process calls
// for it.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logic/fd_socket_messages.h"
#include "platform/unique_fd.h"

namespace mirn::wire::testing {
struct ScriptedCall;
}

namespace mirn::testing {

// One create request as the server received it.
struct CreatedProcess {
  CreateProcessFDRequest request;
  std::size_t descriptorCount = 0;
  // Whether the creating connection was still open when StartProcess and
  // WaitProcess came; unset when none came.
  std::optional<bool> connectedAtStart;
  std::optional<bool> connectedAtWait;
};

class FakeProcesses {
 public:
  // Listens on `socketPath` and serves on a thread of its own.
  explicit FakeProcesses(const std::string& socketPath);
  ~FakeProcesses();
  FakeProcesses(const FakeProcesses&) = delete;
  FakeProcesses& operator=(const FakeProcesses&) = delete;

  // Every later create request is answered with `error` instead of a process.
  // Stops serving and kills the processes still running, so that no wait
  // stays open.
  void stop();

  void refuse(std::string error);
  std::vector<CreatedProcess> created() const;
  // The terminal sizes (columns, rows) ResizeProcess applied, in order.
  std::vector<std::pair<unsigned, unsigned>> appliedSizes() const;

  static bool handles(const std::string& method);
  // StartProcess runs the command; WaitProcess answers with its exit status
  // (128 + the signal when a signal ended it); ResizeProcess sets the
  // terminal's size; KillProcess sends the signal. An unknown id is NOT_FOUND.
  asio::awaitable<void> answer(wire::testing::ScriptedCall& call);

  struct Process;

 private:
  void serve();
  void accept(UniqueFd connection);
  std::shared_ptr<Process> find(const std::string& id) const;
  // Notes in its record whether the process's creating connection is open.
  void noteConnection(const Process& process, std::optional<bool> CreatedProcess::*field);

  UniqueFd listener_;
  UniqueFd stop_;
  std::thread server_;

  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<CreatedProcess> created_;
  std::vector<std::pair<unsigned, unsigned>> appliedSizes_;
  std::map<std::string, std::shared_ptr<Process>> processes_;
};

}  // namespace mirn::testing
