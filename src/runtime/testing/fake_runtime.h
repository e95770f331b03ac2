// Test doubles of the runtime, its container manager, containers and
// processes. Outcomes are scripted per container id and per process id before
// or while the code under test runs; gates hold any call until the test opens
// them.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/container.h"
#include "runtime/testing/gate.h"

namespace mirn::runtime::testing {

struct ProcessScript {
  std::int32_t exitCode = 0;
  std::string stdoutBytes;
  std::string stderrBytes;
  // The process runs until it is killed or removed.
  bool neverExits = false;
  std::exception_ptr startFailure;
  std::exception_ptr waitFailure;
  std::exception_ptr removeFailure;
  Gate waitGate;
};

struct ContainerScript {
  std::exception_ptr createContainerFailure;  // of the manager's createContainer
  std::exception_ptr createFailure;
  std::exception_ptr startFailure;
  std::exception_ptr stopFailure;
  std::exception_ptr deleteFailure;
  std::exception_ptr statisticsFailure;
  std::exception_ptr execFailure;
  std::vector<NetworkInterface> interfaces = {NetworkInterface{"eth0", "192.168.64.2/24", "192.168.64.1"}};
  // Each call takes the next; the last one repeats. Empty: no statistics.
  std::deque<ContainerStatistics> statistics;
  // Holds the manager's createContainer, which its stop ends (it then fails).
  Gate createContainerGate;
  Gate createGate;
  Gate startGate;
  Gate stopGate;
  Gate statisticsGate;
  Gate execGate;
  // Scripts each process that `exec` makes in this container, for processes
  // whose ids the test cannot know. Runs under the double's lock: it may
  // touch only the script it is given.
  std::function<void(ProcessScript&)> scriptExec;
};

// What a container was made with, and what happened to it.
struct ContainerRecord {
  std::string id;
  std::string imageReference;
  Mount rootfs;
  bool networking = false;
  ContainerConfiguration configuration;  // as the configure callback left it
  int creates = 0;
  int starts = 0;
  int stops = 0;
};

struct ProcessRecord {
  std::string containerId;
  ProcessConfiguration configuration;  // as the configure callback left it
  bool started = false;
  bool removed = false;
  // Every call of remove(), failed ones included.
  int removeCalls = 0;
  std::vector<int> signals;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sizes;  // cols, rows
};

// The container calls the double saw, in the order they ended. A container's
// entries outlive its deletion, so a test can count the stops and deletes of
// a container that is gone.
enum class ContainerCallKind { createContainer, create, start, stop, deleteContainer, statistics, exec };

struct ContainerCall {
  ContainerCallKind kind;
  std::string containerId;
  bool succeeded = true;  // false when the call threw

  friend bool operator==(const ContainerCall&, const ContainerCall&) = default;
};

class FakeRuntime final : public Runtime {
 public:
  FakeRuntime();

  // Scripts are made on first use and kept for the id.
  ContainerScript& container(const std::string& id);
  ProcessScript& process(const std::string& id);

  std::exception_ptr availabilityFailure;
  std::exception_ptr networkFailure;
  std::exception_ptr managerFailure;
  Gate networkGate;
  Gate managerGate;

  void checkAvailable() override;
  std::shared_ptr<Network> createNetwork() override;
  std::shared_ptr<ContainerManager> createManager(std::shared_ptr<ImageStore> store,
                                                  std::shared_ptr<Network> network) override;
  // Only counted: the double's containers stay as they are.
  void deleteAll() override;
  int deleteAllCalls() const;

  int networksCreated() const;
  int managersCreated() const;
  std::optional<ContainerRecord> containerRecord(const std::string& id) const;
  std::optional<ProcessRecord> processRecord(const std::string& id) const;
  // The ids of the processes made by `exec`, in the order they were made.
  std::vector<std::string> processIds() const;
  std::vector<std::string> deletedContainers() const;
  // Ends process `id` with `exitCode`, as if it had exited by itself; one
  // that has ended stays as it ended.
  void endProcess(const std::string& id, std::int32_t exitCode);
  // Ends the init of the container made last as `id`, as if it had ended by
  // itself, and calls its end's watch; one that has ended stays as it ended.
  // A successful stop ends it with status 143, a deletion by signal 9.
  void endContainer(const std::string& id, InitEnd end);
  // Whether the init of the container made last as `id` has ended.
  bool containerEnded(const std::string& id) const;
  std::vector<ContainerCall> calls() const;
  // Calls of `kind` for container `id`, failed ones included.
  int callCount(const std::string& id, ContainerCallKind kind) const;
  // Calls of `kind` for container `id` that did not throw.
  int successfulCallCount(const std::string& id, ContainerCallKind kind) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mirn::runtime::testing
