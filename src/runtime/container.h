// Containers, their processes and the network they share, as the engine
// drives them. Every call is synchronous and safe from any thread; the engine
// runs them on its worker pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime/image.h"
#include "runtime/mount.h"
#include "runtime/writer.h"

namespace mirn::runtime {

class ReaderStream;  // runtime/streams.h

struct ProcessUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::uint32_t> umask;
  std::vector<std::uint32_t> additionalGids;

  friend bool operator==(const ProcessUser&, const ProcessUser&) = default;
};

// The main process of a container.
struct ContainerProcess {
  std::vector<std::string> args;
  std::string cwd = "/";
  ProcessUser user;
  std::vector<std::string> env;  // "KEY=value"
  std::vector<std::string> capabilities;
  std::shared_ptr<Writer> stdoutWriter;
  std::shared_ptr<Writer> stderrWriter;
};

struct HostEntry {
  std::string address;
  std::vector<std::string> names;

  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

// The hosts table a container gets unless told otherwise: the loopback names.
std::vector<HostEntry> defaultHosts();

struct NetworkInterface {
  std::string name;
  std::string ipv4Address;  // with its prefix length, "192.168.64.3/24"
  std::string gateway;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct ContainerConfiguration {
  double cpus = 1;  // may be fractional
  std::uint64_t memoryBytes = 1024ull * 1024 * 1024;
  // The boot log as the caller opened it for appending (none: no boot log);
  // the container keeps a copy of the descriptor.
  std::shared_ptr<const UniqueFd> bootLog;
  ContainerProcess process;
  std::vector<Mount> mounts;
  std::vector<HostEntry> hosts;
  std::string hostname;
  std::vector<NetworkInterface> interfaces;  // read-only: set by the runtime
};

// A process to run in a running container, pre-filled from its main process.
struct ProcessConfiguration {
  std::vector<std::string> args;
  bool terminal = false;
  std::shared_ptr<ReaderStream> stdinStream;
  std::shared_ptr<Writer> stdoutWriter;
  std::shared_ptr<Writer> stderrWriter;
  std::vector<std::string> env;
  std::string cwd = "/";
  ProcessUser user;
};

struct MemoryStatistics {
  std::uint64_t usageBytes = 0;
  std::uint64_t limitBytes = 0;
  friend bool operator==(const MemoryStatistics&, const MemoryStatistics&) = default;
};

struct CpuStatistics {
  std::uint64_t usageUsec = 0;
  friend bool operator==(const CpuStatistics&, const CpuStatistics&) = default;
};

struct ContainerStatistics {
  std::optional<MemoryStatistics> memory;
  std::optional<CpuStatistics> cpu;
  friend bool operator==(const ContainerStatistics&, const ContainerStatistics&) = default;
};

// How a process ended; a death by signal n reads 128 + n.
struct ExitStatus {
  std::int32_t code = 0;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How a container's init ended: it exited with `status`, or `signal` killed it.
struct InitEnd {
  std::int32_t status = 0;
  std::optional<std::int32_t> signal;
  friend bool operator==(const InitEnd&, const InitEnd&) = default;
};

// Called once a container's init has ended.
using InitEnded = std::function<void(const InitEnd&)>;

class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;

  virtual void start() = 0;
  // Waits for the exit; `timeout` when `seconds` pass first.
  virtual ExitStatus wait(std::optional<double> seconds = std::nullopt) = 0;
  // Frees the process; a running one is killed and reaped first, which stops
  // its output: what its readers do not take within a grace is dropped. The
  // output of one that has ended flows on to its end of file, at its
  // readers' pace, unless `interrupt` stops it. Output that a stop dropped
  // is a failure, once all is freed.
  virtual void remove() = 0;
  // Stops the process's output as a removal does, without waiting and from
  // any thread: a removal in progress then ends within the grace. For the
  // engine's end.
  virtual void interrupt() = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void kill(int signal) = 0;
};

using ConfigureContainer = std::function<void(ContainerConfiguration&)>;
using ConfigureProcess = std::function<void(ProcessConfiguration&)>;

class ContainerHandle {
 public:
  virtual ~ContainerHandle() = default;

  virtual const std::string& id() const = 0;
  // Prepares the container without running anything. A stop requested
  // through `stop` ends the runtime's work: the call then fails as a failed
  // create does.
  virtual void create(std::stop_token stop = {}) = 0;
  // Starts the main process; `stop` ends it as it ends create.
  virtual void start(std::stop_token stop = {}) = 0;
  // Stops whatever runs; works in any state, after a failed start too.
  virtual void stop() = 0;
  // The interfaces the container got; may be empty.
  virtual std::vector<NetworkInterface> networkInterfaces() const = 0;
  virtual ContainerStatistics statistics() = 0;
  // A new process, not started; `configure` runs inside this call.
  virtual std::shared_ptr<ProcessHandle> exec(const std::string& processId, const ConfigureProcess& configure) = 0;
  // Has `ended` called once the container's init ends, however it ends (a
  // stop and a deletion end it too), on a thread of the runtime; at once on
  // the calling thread when it has ended already. Replaces what an earlier
  // call set; an empty function calls nothing. `ended` must not call into
  // the handle.
  virtual void watchEnd(InitEnded ended) = 0;
};

// The one network that every container shares.
class Network {
 public:
  virtual ~Network() = default;
};

class ContainerManager {
 public:
  virtual ~ContainerManager() = default;

  // `configure` runs inside this call with the configuration the manager
  // prepared from the image; the container gets an interface on the shared
  // network when `networking` is on. A stop requested through `stop` ends
  // the programs the call runs: it then fails, leaving nothing.
  virtual std::shared_ptr<ContainerHandle> createContainer(const std::string& id, const ImageRecord& record,
                                                           const Mount& rootfsMount, bool networking,
                                                           const ConfigureContainer& configure,
                                                           std::stop_token stop = {}) = 0;
  // Removes the container and what it left behind, in any state; an unknown
  // id fails with notFound.
  virtual void deleteContainer(const std::string& id) = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Fails with a text that says what the host lacks.
  virtual void checkAvailable() = 0;
  virtual std::shared_ptr<Network> createNetwork() = 0;
  virtual std::shared_ptr<ContainerManager> createManager(std::shared_ptr<ImageStore> store,
                                                          std::shared_ptr<Network> network) = 0;
  // Deletes every container of every manager made here, so nothing of them
  // is left; the engine calls it at shutdown once it has stopped what it could.
  // Throws naming what could not go, once every container was tried.
  virtual void deleteAll() = 0;
  // Ends every call of the runtime's programs pending now (each fails
  // saying the engine is shutting down); calls made afterwards run as usual.
  // The engine's Shutdown calls it first, so no hung call holds it.
  virtual void endPendingCalls() {}
};

}  // namespace mirn::runtime
