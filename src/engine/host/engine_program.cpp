#include "engine/host/engine_program.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/host/control_socket_server.h"
#include "engine/host/data_root_lock.h"
#include "engine/host/grpc_server_manager.h"
#include "engine/host/launcher_tie.h"
#include "engine/host/socket_directories.h"
#include "engine/host/xpc_service_delegate.h"
#include "engine/local_network_probe.h"
#include "engine/services/engine_service.h"
#include "engine/snapshot_store.h"
#include "logic/control/control_protocol.h"
#include "logic/mirn_logger.h"
#include "models/mirn_prefix.h"
#include "platform/crash_reporter.h"
#include "platform/decimal_integer.h"
#include "platform/descriptor_budget.h"
#include "platform/folders.h"
#include "platform/logger.h"
#include "platform/own_folder.h"
#include "platform/private_directory.h"
#include "platform/service_clocks.h"
#include "platform/signals.h"
#include "platform/unique_fd.h"
#include "runtime/linux/ext4_unpacker.h"
#include "runtime/linux/host_preparation.h"
#include "runtime/linux/leftovers.h"
#include "runtime/linux/linux_runtime.h"
#include "runtime/linux/oci_image_store.h"
#include "runtime/port_forwarding.h"

namespace mirn {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kShutdownGrace{2};
// How long after the grace the process waits at most for the server's end.
constexpr std::chrono::milliseconds kShutdownMargin{500};
// Allocations from this size on are mapped apart and unmapped when freed.
constexpr int kLargeBufferSize = 1 << 20;
constexpr const char* kUsage =
    "Usage: mirn-engine [--control-socket PATH]\n"
    "       mirn-engine --remove-leftovers DATA_ROOT\n";

[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// What the command line asks for: serving (on the control socket given, or
// the default one), or only removing what the engines of a data root left.
struct ProgramOptions {
  std::optional<std::string> controlSocket;
  std::optional<std::string> leftoversOf;
};

ProgramOptions programOptions(int argc, char** argv) {
  if (argc == 1) return {};
  const std::string name = argv[1];
  if (argc == 3 && argv[2][0] != '\0') {
    if (name == "--control-socket") return {std::string(argv[2]), std::nullopt};
    if (name == "--remove-leftovers") return {std::nullopt, std::string(argv[2])};
  }
  if (argc == 2 && name.starts_with("--control-socket=") && name.size() > 17) return {name.substr(17), std::nullopt};
  std::fputs(kUsage, stderr);
  endProcess(64);
}

// The data root's lock for its clean-up. When another clean-up holds it,
// this one says so ("waiting: ..." on its output), waits until that one is
// done and then finds what it left, so that both end alike; any other holder
// (an engine) is the failure it is.
UniqueFd lockForCleanUp(const fs::path& dataPath, const Logger& logger) {
  const OwnFolder dataRoot = OwnFolder::resolve(dataPath);
  const std::string kind = "mirn-engine --remove-leftovers";
  const std::string holder = kind + " (pid " + std::to_string(::getpid()) + ")";
  try {
    return lockDataRoot(dataRoot, holder);
  } catch (const DataRootInUseError& error) {
    if (std::string_view(error.what()).find(kind) == std::string_view::npos) throw;
    std::printf("waiting: %s\n", error.what());
    std::fflush(stdout);
    logger.info(std::string(error.what()) + "; waiting for it");
  }
  {
    // A shared lock is granted once the other clean-up's exclusive one has
    // gone; the launcher bounds the wait.
    const std::optional<UniqueFd> file = dataRoot.openFileIfPresent("engine.lock", O_RDONLY);
    while (file && ::flock(file->get(), LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  return lockDataRoot(dataRoot, holder);
}

// The runtime's settings. MIRN_OUTPUT_DRAIN_GRACE_MS shortens the grace that
// a stop gives the readers of a process's output, for the tests that show
// what a stop cuts; MIRN_RUNTIME_CALL_DEADLINE_MS the deadline of a runtime
// call (at least 1000), for the tests of a runtime that hangs.
runtime::LinuxRuntimeOptions linuxRuntimeOptions() {
  runtime::LinuxRuntimeOptions options;
  if (const char* grace = std::getenv("MIRN_OUTPUT_DRAIN_GRACE_MS")) {
    if (const auto milliseconds = parseDecimalInteger(grace); milliseconds && *milliseconds >= 0) {
      options.outputDrainGrace = std::chrono::milliseconds(*milliseconds);
    }
  }
  if (const char* deadline = std::getenv("MIRN_RUNTIME_CALL_DEADLINE_MS")) {
    if (const auto milliseconds = parseDecimalInteger(deadline); milliseconds && *milliseconds >= 1000) {
      options.runtimeCallDeadline = std::chrono::milliseconds(*milliseconds);
    }
  }
  return options;
}

// Removes what the engines of `text`'s data root left on the host (their
// containers first), as an engine's start does, once no engine holds the
// root: for `mirn-launch --shutdown --stop-containers` when no engine serves
// the root, or after it had to end the engine. Prints on its output, a line
// each, what it removed ("removed <what>") and what is still there ("left
// <what>"); status 0 only when nothing of the root is left.
[[noreturn]] void removeLeftoversOf(const std::string& text, const Logger& logger) {
  const std::optional<fs::path> dataRoot = soundDataRoot(text);
  if (!dataRoot) {
    logger.error("Refused data root '" + text + "': a data root must be a folder below /");
    endProcess(1);
  }
  std::vector<std::string> left;
  try {
    const UniqueFd lock = lockForCleanUp(*dataRoot, logger);
    // With the engine's settings: its runtime calls have the deadline the
    // engine's would.
    const runtime::ContainerHost host(dataRoot->string(), linuxRuntimeOptions());
    const std::vector<std::string> found = runtime::leftoversPresent(host);
    runtime::removeLeftovers(host);
    runtime::removeEmptyEngineFolders(host);
    left = runtime::leftoversPresent(host);
    for (const std::string& what : found) {
      if (std::ranges::find(left, what) == left.end()) std::printf("removed %s\n", what.c_str());
    }
    for (const std::string& what : left) std::printf("left %s\n", what.c_str());
  } catch (const std::exception& error) {
    logger.error(error.what());
    endProcess(1);
  }
  if (!left.empty()) {
    logger.error("What the engines of " + dataRoot->string() + " left could not all be removed");
    endProcess(1);
  }
  logger.info("Removed what the engines of " + dataRoot->string() + " left");
  endProcess(0);
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// The container runtime of the engine being served, once the first ping has
// made it. Whichever way the program ends cleanly (a signal, or the engine's
// Shutdown), the runtime's empty folders on the host go first: a Shutdown
// that stops the containers has removed them already, but one that leaves
// them running, and a signal, reach the runtime only here. Neither leaves a
// call of the runtime's programs running: a hung crun or ip would outlive
// the engine.
class ServedRuntime {
 public:
  void set(std::shared_ptr<runtime::LinuxRuntime> runtime) {
    const std::lock_guard lock(mutex_);
    runtime_ = std::move(runtime);
  }

  void endEveryCall() const {
    if (const std::shared_ptr<runtime::LinuxRuntime> runtime = get()) runtime->endEveryCall();
  }

  void removeEmptyFolders() const {
    if (const std::shared_ptr<runtime::LinuxRuntime> runtime = get()) runtime->removeEmptyFolders();
  }

 private:
  std::shared_ptr<runtime::LinuxRuntime> get() const {
    const std::lock_guard lock(mutex_);
    return runtime_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<runtime::LinuxRuntime> runtime_;
};

// The engine service over this host's container runtime, its operations on
// `executor` and its runtime calls on `runtimePool`; the runtime it makes
// goes to `served`, and the Shutdown ends the process through it.
GRPCServerManager::EngineServiceFactory linuxEngineServices(asio::any_io_executor executor,
                                                            asio::thread_pool& runtimePool, ServedRuntime& served) {
  return [executor, &runtimePool, &served](fs::path dataRoot,
                                           OwnFolder folder) -> asio::awaitable<std::shared_ptr<EngineService>> {
    // Health checks log to mirn.log in the folder held open since the start.
    LogFileWriter::shared().useFolder(folder);
    auto runtime = std::make_shared<runtime::LinuxRuntime>(dataRoot.string(), linuxRuntimeOptions());
    served.set(runtime);
    EngineServiceDependencies dependencies;
    dependencies.exitProcess = [&served](int status) {
      served.endEveryCall();
      served.removeEmptyFolders();
      EngineServiceDependencies::exitProcessNow(status);
    };
    ContainerService::Dependencies& containers = dependencies.containerService;
    containers.executor = executor;
    containers.runtimePool = &runtimePool;
    containers.runtimeName = runtime->host().ociRuntimeVersion();
    containers.runtime = std::move(runtime);
    containers.openImageStore = [](const OwnFolder& folder, std::shared_ptr<runtime::ContentStore> content) {
      return std::make_shared<runtime::OciImageStore>(folder, std::move(content));
    };
    containers.catalog = CatalogLoader::bundled();
    containers.snapshotBaseFolder = applicationSupportDirectory() / "software.quorvantic.Mirn";
    containers.unpacker = std::make_shared<runtime::Ext4Unpacker>(SnapshotStore::kDeviceSize);
    containers.makePortForwarding = [](asio::thread_pool::executor_type portExecutor) {
      return std::make_shared<runtime::AsioPortForwarding>(portExecutor);
    };
    containers.clocks = systemClocks();
    co_return co_await EngineService::create(std::move(folder), std::move(dependencies));
  };
}

}  // namespace

void runEngineProgram(int argc, char** argv) {
  // Before any thread: the mount namespace moves only the calling thread, and
  // every thread must inherit the blocked signals, so that only sigwait
  // below takes them.
  runtime::prepareHostForContainers();
  ignoreSigpipe();
  // Large buffers (a command's output and its reply, a few MiB each) go back
  // to the system once freed. By default the allocator raises its threshold
  // for mapping them to the largest freed so far, and the arenas of the
  // threads that serve calls then keep hundreds of MB for good.
  ::mallopt(M_MMAP_THRESHOLD, kLargeBufferSize);
  const sigset_t signals = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const Logger logger("software.quorvantic.Mirn.XPCService", "main");
  const ProgramOptions options = programOptions(argc, argv);
  if (options.leftoversOf) removeLeftoversOf(*options.leftoversOf, logger);
  // Where the sockets go: with no private folder for them (another user's
  // engine without its own temporary or runtime folder) the engine refuses
  // to start.
  fs::path controlPath;
  fs::path socketBase;
  try {
    controlPath = control::controlSocketPath(options.controlSocket);
    socketBase = privateSocketBase(fs::temp_directory_path(), ::geteuid());
  } catch (const std::exception& error) {
    logger.error(error.what());
    endProcess(1);
  }
  logger.info("MirnXPCService starting...");
  // On the thread that was started: only it has the signal the launcher set.
  const std::shared_ptr<LauncherTie> launcher = LauncherTie::takeOver([logger](const std::string& reason) {
    logger.error(reason);
    endProcess(1);
  });
  // Clients hold descriptors (forwarded connections above all); each server
  // keeps to its share of the limit, so the more there is, the better.
  logger.info("Open descriptor limit: " + std::to_string(raiseOpenDescriptorLimit()));
  CrashReporter crashReporter;
  startCrashReporting(crashReporter, logger);

  // The process ends with _exit while these still run: they are never
  // destroyed, so no thread outlives what it uses.
  auto* hostThreads = new asio::thread_pool(4);
  auto* runtimePool = new asio::thread_pool(4);
  auto* servedRuntime = new ServedRuntime;
  auto* manager = new GRPCServerManager({
      .dataRoot = &MirnPrefix::resolver(),
      .temporaryFolder = socketBase,
      .pid = ::getpid(),
      .owner = ::geteuid(),
      .durations = {},
      .makeEngineService = linuxEngineServices(hostThreads->get_executor(), *runtimePool, *servedRuntime),
      .catalog = CatalogLoader::bundled(),
      .executor = hostThreads->get_executor(),
      .promptForLocalNetwork = [] { local_network_probe::triggerPermissionAlert(); },
      .dataRootHolder =
          "the engine on control socket " + controlPath.string() + " (pid " + std::to_string(::getpid()) + ")",
      // The start's steps may wait on the file system for long; the engine
      // ends where it stands, as on SIGTERM, and the launcher stops what it
      // leaves when asked to.
      .endStart =
          [logger] {
            logger.info("Shutdown requested before the start finished: ending as it stands");
            ::kill(::getpid(), SIGTERM);
          },
      .holdsDataRoot =
          [launcher] {
            if (launcher) launcher->release();
          },
  });
  // A start is never tried again, so an engine whose start failed has
  // nothing to serve: it ends once its ping has answered the failure, and
  // leaves neither its control socket (this engine holds its lock, so the
  // file is its own) nor its socket folder to the next engine.
  auto endAfterFailedStart = [controlPath, socketFolder = SocketPaths::forProcess(socketBase, ::getpid()).directory,
                              logger] {
    logger.error("The engine's start failed: the engine ends");
    std::error_code ignored;
    fs::remove(controlPath, ignored);
    removeOwnSocketDirectory(socketFolder, ::geteuid());
    endProcess(1);
  };
  auto* delegate = new XPCServiceDelegate(hostThreads->get_executor(), *manager, crashReporter, endAfterFailedStart);
  auto* controlServer = new ControlSocketServer(hostThreads->get_executor(), controlPath, *delegate);
  try {
    controlServer->listen();
  } catch (const std::exception& error) {
    logger.error(error.what());
    endProcess(1);
  }
  controlServer->start();
  logger.info("XPC listener started, waiting for connections (gRPC server will start on first ping)...");

  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  logger.info(std::string("Received ") + ::strsignal(received) + ", shutting down");
  // What the operations in flight wait for ends now, and so does any call
  // they make while the server shuts down.
  servedRuntime->endEveryCall();
  // The shutdown returns once every call has ended, a moment after the
  // grace; the process ends then, and at the latest a little later whatever
  // still holds it.
  auto shutDown = std::make_shared<std::promise<void>>();
  std::future<void> shutDownEnded = shutDown->get_future();
  std::thread([manager, shutDown] {
    manager->shutdownGrpcServer(kShutdownGrace);
    shutDown->set_value();
  }).detach();
  if (shutDownEnded.wait_for(kShutdownGrace + kShutdownMargin) == std::future_status::timeout) {
    logger.warning("The gRPC server had not shut down after the grace period; ending anyway");
  }
  servedRuntime->removeEmptyFolders();
  endProcess(0);
}

}  // namespace mirn
