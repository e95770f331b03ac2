// The engine's instance manager: every installed instance, its merged compose
// document, its containers, their logs, addresses and port forwarders, and the
// streams on which state and configuration changes reach clients.
//
// An actor on one asio strand. Every awaitable operation runs its body on the
// strand and the caller awaits it; subscriptions return at once. Exclusion
// holds only between suspension points: at each co_await any other operation
// may run, on the same instance too, so bodies copy what they need out of the
// fields and read the fields again after every wait, or hold them by a turn:
// per instance, installs, starts, stops and removals take turns in arrival
// order, and so do the edits of its merged document. Blocking work runs on a
// pool (file work on the worker pool, runtime calls on the runtime pool of
// `Dependencies`) and is awaited.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog_loader.h"
#include "compose/merged_compose.h"
#include "engine/container_service/configuration_change_stream.h"
#include "engine/container_service/one_shot_event.h"
#include "engine/container_service/shared_outcome.h"
#include "engine/container_service/statistics.h"
#include "engine/container_service/turn_queue.h"
#include "engine/engine_folders.h"
#include "engine/instance_configuration.h"
#include "engine/instance_order_store.h"
#include "engine/instance_store.h"
#include "engine/state_streams.h"
#include "logic/health_check_runner.h"
#include "models/app_instance.h"
#include "models/container_config.h"
#include "models/container_service_protocol.h"
#include "models/exec_result.h"
#include "models/template_variable.h"
#include "platform/logger.h"
#include "platform/service_clocks.h"

namespace asio {
class cancellation_signal;
}  // namespace asio

namespace mirn {

class CancellableTask;
class ContainerEndSignal;
class StartupEnds;
class ContainerLog;
class SnapshotStore;
class DiscardedFolders;
struct ImagePullContext;

namespace runtime {
class ContainerHandle;
class ContainerManager;
class ContentStore;
class ForwarderHandle;
class ImageStore;
struct InitEnd;
class Network;
class PortForwarding;
class Runtime;
class Unpacker;
}  // namespace runtime

class ContainerService : public ContainerServiceProtocol, public std::enable_shared_from_this<ContainerService> {
 public:
  // What the instance manager is built on; production and tests differ here.
  struct Dependencies {
    // The executor whose strand carries the actor and its tasks.
    asio::any_io_executor executor;
    // The short container-runtime calls that run no program run here; those
    // that may take up to a program's deadline run on threads of their own.
    // Tests give one larger than the calls they hold at gates at once.
    asio::thread_pool* runtimePool = nullptr;
    std::shared_ptr<runtime::Runtime> runtime;
    // Names the runtime in log lines.
    std::string runtimeName;
    // Opens the image store at `<root>/images` over the content store at
    // `<root>/images/content`.
    std::function<std::shared_ptr<runtime::ImageStore>(const OwnFolder& imagesFolder,
                                                       std::shared_ptr<runtime::ContentStore> content)>
        openImageStore;
    CatalogLoader catalog{std::filesystem::path()};
    // The snapshot store's base folder; nothing keeps its default.
    std::optional<std::filesystem::path> snapshotBaseFolder;
    std::shared_ptr<runtime::Unpacker> unpacker;
    // Makes the port forwarding on the event-loop group's executor.
    std::function<std::shared_ptr<runtime::PortForwarding>(asio::thread_pool::executor_type)> makePortForwarding;
    std::shared_ptr<ServiceClocks> clocks;
    // Writes every instance file.
    InstanceStore::FileWriter instanceFileWriter = InstanceStore::writeInstanceFile;
    // Writes every save of the order file.
    InstanceOrderStore::FileWriter orderFileWriter = InstanceOrderStore::writeOrderFile;
  };

  // A catalog template as the instance manager works from it.
  struct LoadedTemplate {
    std::string id;
    // Of the latest compose file, without its leading "v".
    std::string version;
    std::string name;
    // One per service, in name order.
    std::vector<ContainerConfig> containers;
    std::optional<std::int64_t> webPort;
    std::optional<std::string> webScheme;
    std::optional<std::string> webPath;
    std::map<std::string, TemplateVariable> variables;
    // By init-file source.
    std::map<std::string, std::string> initFileContents;
  };

  // Whether the container runtime answered at construction, and if not why.
  struct RuntimeStatus {
    bool available = false;
    std::string reason;
  };

  struct ContainerBootParams;
  // A container that a start brought up, with the environment it got.
  struct StartedContainer {
    std::string name;
    std::shared_ptr<runtime::ContainerHandle> handle;
    std::map<std::string, std::string> environment;
  };

  // Fills a span with random bytes.
  using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

  static constexpr std::int64_t kMaxGeneratedLength = 4096;

  // Opens the stores under `dataRoot` (created when missing) and asks the
  // runtime whether it is available. Throws, naming the store and its
  // folder, when a store cannot be opened.
  static std::shared_ptr<ContainerService> create(std::filesystem::path dataRoot, Dependencies dependencies);
  // The same over the engine's folders as its start resolved them.
  static std::shared_ptr<ContainerService> create(EngineFolders folders, Dependencies dependencies);
  ContainerService(const ContainerService&) = delete;
  ContainerService& operator=(const ContainerService&) = delete;
  // Stops and joins the event-loop group and cancels the statistics monitor;
  // nothing else is stopped.
  ~ContainerService();

  // What a template file that is there but cannot be read (a FIFO, a link
  // loop, past its bound) makes of a load: a failure naming the file and the
  // reason, which an install, a creation or a start shows the user, who can
  // mend it; or nothing, for the work that only looks the template up.
  enum class UnreadableTemplate { fails, isAbsent };
  // Templates and variables. These touch no field. The template, or nothing
  // when the catalog lacks it or it does not load (a document that does not
  // decode, a service without an image, a missing init file).
  std::optional<LoadedTemplate> loadTemplate(const std::string& templateId,
                                             UnreadableTemplate unreadable = UnreadableTemplate::fails) const;
  // loadTemplate on the worker pool: the catalog read never holds the strand.
  asio::awaitable<std::optional<LoadedTemplate>> readTemplate(
      std::string templateId, UnreadableTemplate unreadable = UnreadableTemplate::fails) const;
  static std::map<std::string, std::string> builtInVariables();
  // `length` characters of the 62 letters and digits; bytes of 248 and more
  // are drawn again, so every character is equally likely.
  static std::string randomAlphanumericString(std::size_t length, const RandomBytes& randomBytes = systemRandomBytes);
  // The values of the template's user-provided variables that were given,
  // and a fresh value for each generated secret. Throws InstanceInputError
  // for a secret length outside 0 to kMaxGeneratedLength.
  static std::map<std::string, std::string> generateVariableValues(
      const std::map<std::string, TemplateVariable>& variables, const std::map<std::string, std::string>& given);
  static void systemRandomBytes(std::span<std::uint8_t> bytes);

  // How long a container's health checks may take in all: the longest need
  // of its checks plus 30 seconds, at least 120 seconds. Sums saturate at the
  // largest int64.
  static std::chrono::seconds healthCheckTimeout(const ContainerConfig& config);
  // The same as a runner's budget; beyond what the clock counts it is the
  // clock's longest duration.
  static ContinuousClock::duration healthCheckBudget(const ContainerConfig& config);

  // State updates; an update of an instance that is not listed is dropped.
  asio::awaitable<void> updateInstanceState(std::string instanceId, AppInstance instance, std::string eventType,
                                            std::optional<std::string> message);
  asio::awaitable<void> broadcastStateUpdate(std::string instanceId, std::string eventType,
                                             std::optional<std::string> message);

  // Engine start: restores every instance from its file as stopped,
  // reconciles the order and starts the auto-start instances in tasks of
  // their own. Fails only when the reconciled order cannot be saved.
  asio::awaitable<void> initialize();

  // Install: returns the progress stream at once; a task on the strand does
  // the work and ends the stream after its one final update. Nothing the
  // consumer does stops the install.
  AsyncStream<InstallProgressUpdate> installInstance(std::string templateId, std::string templateVersion,
                                                     std::string name, Uuid instanceId,
                                                     ContainerServiceProtocol::PortOverrides portOverrides,
                                                     std::vector<InstallEnvironmentOverride> environmentOverrides,
                                                     ContainerServiceProtocol::VariableValues variableValues,
                                                     bool startImmediately) override;
  // Makes the image ready for this machine, with its snapshot.
  asio::awaitable<ImageInfo> pullImage(std::string reference) override;

  // Creation. The protocol's short form without port overrides stays in
  // scope beside the override.
  using ContainerServiceProtocol::createInstance;
  asio::awaitable<AppInstance> createInstance(std::string templateId, std::string templateVersion,
                                              std::string instanceId, std::string name, std::string dataPath,
                                              ContainerServiceProtocol::VariableValues variables,
                                              ContainerServiceProtocol::PortOverrides portOverrides) override;

  // Start, stop and removal: per instance one at a time, in the order they
  // came.
  // Brings the instance's containers up level by level of their
  // dependencies, forwards its host ports and announces it running. A start
  // that finds another start of the instance in progress joins it and shares
  // its outcome, unless a stop or removal has cancelled that one; one that
  // finds, at its turn, the instance running with its containers returns
  // it as it stands and boots nothing. The end of a container it booted
  // fails it at once, naming the container and its status. A failed
  // start tears down what it started and shows the instance in error with a
  // "start_failed" event, unless a stop or removal ended it.
  asio::awaitable<AppInstance> startInstance(std::string instanceId) override;
  // The same start for install and auto-start, which handle a failure
  // themselves: it shows no error state and sends no "start_failed".
  asio::awaitable<AppInstance> startInstanceWithoutErrorState(std::string instanceId);
  // Ends a start in progress and waits for its end, then stops the
  // containers from the last started to the first and closes the port
  // forwarders. Fails at the first container that does not stop, the
  // instance then shown as its containers are ("stop_failed"). During an
  // install whose start has not begun it waits for nothing: the install
  // starts nothing and ends stopped, and the listed instance is returned.
  asio::awaitable<AppInstance> stopInstance(std::string instanceId) override;
  // Removes the instance for good, its data folder too with `removeData`.
  asio::awaitable<void> removeInstance(std::string instanceId, bool removeData) override;
  // The engine's shutdown with its containers stopped: from here on no
  // start or install begins; every start and install in flight is ended and
  // awaited, then every instance that is not stopped or has containers is
  // stopped through its turn. A stop that fails does not end the others:
  // returns the text of each failure by instance id.
  asio::awaitable<std::map<std::string, std::string>> stopEverythingForShutdown();

  // Settings.
  asio::awaitable<std::vector<ResolvedPort>> getPortConfiguration(std::string instanceId) override;
  asio::awaitable<PortConfigurationResult> setPortConfiguration(std::string instanceId,
                                                                std::vector<ResolvedPort> ports) override;
  asio::awaitable<std::vector<ResolvedEnvironmentVariable>> getEnvConfiguration(std::string instanceId) override;
  asio::awaitable<EnvConfigurationResult> setEnvConfiguration(std::string instanceId,
                                                              std::vector<ResolvedEnvironmentVariable> variables) override;
  asio::awaitable<std::vector<ResolvedResourceLimits>> getResourceConfiguration(std::string instanceId) override;
  asio::awaitable<ResourceConfigurationResult> setResourceConfiguration(std::string instanceId,
                                                                        std::vector<ResolvedResourceLimits> resources) override;

  // Listing, small settings, logs, order and images.
  asio::awaitable<std::vector<AppInstance>> listInstances() override;
  asio::awaitable<AppInstance> setAutoStart(std::string instanceId, bool autoStart) override;
  asio::awaitable<AppInstance> renameInstance(std::string instanceId, std::string newName) override;
  asio::awaitable<AppInstance> dismissNotice(std::string instanceId, std::string noticeId) override;
  asio::awaitable<AppInstance> restoreAllNotices(std::string instanceId) override;
  asio::awaitable<std::string> getLogs(std::string instanceId, std::string containerName, std::int64_t tail) override;
  asio::awaitable<std::shared_ptr<ContainerLog>> getContainerLog(std::string instanceId, std::string containerName);
  std::optional<AsyncStream<std::string>> subscribeToLogs(std::string instanceId, std::string containerName) override;
  asio::awaitable<InstanceOrderResult> setInstanceOrder(std::vector<std::string> order) override;
  asio::awaitable<std::vector<std::string>> getInstanceOrder();
  asio::awaitable<bool> imageExists(std::string reference) override;

  // Subscriptions and small queries.
  asio::awaitable<std::shared_ptr<InstanceStateStream>> getStateStream(std::string instanceId);
  AsyncStream<AppInstance> subscribeToStateUpdates(std::string instanceId) override;
  AsyncStream<AllInstancesSnapshot> subscribeToAllInstanceStates() override;
  AsyncStream<ConfigurationChangeEvent> subscribeToConfigurationChanges(std::string instanceId) override;
  // A sample of the instance at once and then once a second while it runs;
  // ends once it is unknown or not running, or when the subscriber goes.
  AsyncStream<InstanceResourceMetrics> subscribeToStatistics(std::string instanceId) override;
  std::string logsDirectoryPath(std::string instanceId) override;
  asio::awaitable<bool> checkLocalNetwork() override;

  // Commands in containers (exec.h).
  class PipeAccumulator;
  class ExecError;
  // The handle of the running container "<instanceId>-<containerName>" (the
  // name matched exactly), looked up on the strand; none when the instance
  // has no such running container.
  asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> runningContainer(std::string instanceId,
                                                                              std::string containerName);
  // Runs `command` (the program and its arguments, no shell) as a new process
  // in the running container, waits for its end without a time limit and
  // returns its exit code and output, each stream as UTF-8 with U+FFFD for
  // bytes that are not. Throws ExecError when no such container runs, or the
  // runtime's error; a process whose start or wait failed is removed first.
  // Once `callerGone` is requested nobody reads the output: the process gets
  // EPIPE or SIGPIPE at its next write, as in a pipeline whose reader has
  // gone, and nothing more of its output is kept (one that writes nothing
  // runs on to its end).
  asio::awaitable<ExecResult> execCommand(std::string instanceId, std::string containerName,
                                          std::vector<std::string> command, std::stop_token callerGone = {});

 private:
  friend class ContainerServiceTestPeer;

  // The turn of one instance's edits of its merged document: held from
  // `awaitEditTurn` until destroyed, on the strand.
  using EditTurn = KeyedTurnQueues::Turn;

  ContainerService(EngineFolders folders, Dependencies dependencies);

  // Runs `body` on the strand and resumes the caller on its own executor.
  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body);

  // Waits until no earlier edit of the instance's merged document runs.
  asio::awaitable<EditTurn> awaitEditTurn(std::string instanceId);
  // Whether a file of the instance may be written now: it is known and not
  // being removed.
  bool mayWriteInstanceFile(const std::string& instanceId) const;
  // Whether the instance may start now: it is known, not marked removed, and
  // not left `removing` by a removal that failed. An install that a removal
  // cancelled clears the mark, so the state is what still tells.
  bool mayStart(const std::string& instanceId) const;
  // Whether the id names an instance or one on its way: listed, or being
  // created, or being installed.
  bool idInUse(const std::string& instanceId) const;

  // What one install works from.
  struct InstallRequest {
    std::string instanceId;
    std::string templateId;
    std::string name;
    ContainerServiceProtocol::PortOverrides portOverrides;
    std::vector<InstallEnvironmentOverride> environmentOverrides;
    ContainerServiceProtocol::VariableValues variableValues;
    bool startImmediately = false;
  };

  // Bodies, run on the strand.
  asio::awaitable<void> initializeBody();
  struct RestoredInstances {
    std::vector<InstanceMetadata> autoStarts;
    // False when an instance file was passed over or not listed.
    bool complete;
  };
  // Restores the persisted instances; returns those to auto-start.
  asio::awaitable<RestoredInstances> restoreInstances();
  // Starts the instance; a failure leaves it stopped with "autostart_failed".
  asio::awaitable<void> autoStartInstance(std::string instanceId, std::string name);
  asio::awaitable<void> handleAutoStartFailure(std::string instanceId, std::string name, std::exception_ptr error);
  // Never fails: every error ends in a final `failed` or `cancelling` update.
  asio::awaitable<void> performInstall(InstallRequest request, AsyncStreamContinuation<InstallProgressUpdate> out);
  // The install's steps up to its final update, under the instance's
  // lifecycle turn; throws what ends it early.
  asio::awaitable<void> runInstallSteps(const InstallRequest& request, const std::string& dataPath,
                                        const AsyncStreamContinuation<InstallProgressUpdate>& out);
  // Yields a progress update and, while the instance is listed, stores the
  // same progress on it and announces it.
  asio::awaitable<void> reportInstallProgress(const std::string& instanceId, InstallProgress progress,
                                              const AsyncStreamContinuation<InstallProgressUpdate>& out);
  // Throws installCancelled once a removal of the registered instance has
  // begun, whether it is still under way or has ended.
  void checkInstallGoesOn(const std::string& instanceId) const;
  // Ends the pulls of `instanceId`'s install at once, when it still pulls:
  // its registry transfer stops, and so does any pull of it that follows.
  void cancelInstallPulls(const std::string& instanceId);
  // What is left of an install that a stop, a removal or the shutdown ended:
  // the instance it made stays stopped, or goes with the removal that waits
  // for this install's turn; one that the shutdown ended before its
  // creation is forgotten again. `announceStopped`: no stop waits for this
  // turn to announce the stopped instance (the stop came before the
  // install's start and has returned), so the install does.
  asio::awaitable<void> endCancelledInstall(const std::string& instanceId, bool announceStopped);
  asio::awaitable<void> failInstall(const std::string& instanceId, const std::string& description);
  ImagePullContext imagePullContext();
  // Stores and announces the instance's new value. An update of an id that
  // is not listed is dropped unless it `registers` the instance (the first
  // update of a create or an install); so is any but a removal's own while
  // the instance is being removed.
  asio::awaitable<void> updateInstanceStateBody(std::string instanceId, AppInstance instance, std::string eventType,
                                                std::optional<std::string> message, bool registers = false);
  asio::awaitable<void> broadcastStateUpdateBody(std::string instanceId, std::string eventType,
                                                 std::optional<std::string> message);
  asio::awaitable<AppInstance> createInstanceBody(std::string templateId, std::string instanceId, std::string name,
                                                  std::string dataPath,
                                                  ContainerServiceProtocol::VariableValues variables,
                                                  ContainerServiceProtocol::PortOverrides portOverrides);
  // The one sequence of the three settings changes: `resolve` works out the
  // effective list of a document, `edit` changes the copy.
  template <class Entry>
  asio::awaitable<std::pair<std::vector<Entry>, bool>> changeSettings(
      std::string instanceId, ConfigurationChangeEvent::ChangeType changeType,
      std::function<std::vector<Entry>(const MergedCompose&)> resolve, std::function<void(MergedCompose&)> edit);
  // The instance's variable values with the built-in ones it lacks.
  static std::map<std::string, std::string> environmentVariableValues(const MergedCompose& compose);
  const MergedCompose& requireCompose(const std::string& instanceId) const;
  // The four settings operations of an instance's metadata: `change` edits
  // the stored value, `mutate` the merged document; the route "update" goes
  // through updateInstanceState, the other stores as built.
  struct MetadataEdit {
    std::function<AppInstance(const AppInstance&)> change;
    std::function<void(MergedCompose&)> mutate;
    bool throughUpdate = true;
    std::string eventType;
    std::string message;
    // The success log line, from the stored value before the change.
    std::function<std::string(const AppInstance&)> successLine;
  };
  asio::awaitable<AppInstance> editInstanceMetadata(std::string instanceId, MetadataEdit edit);
  asio::awaitable<InstanceOrderResult> setInstanceOrderBody(std::vector<std::string> order);
  // The new order computed from the current one; none when nothing changes.
  using OrderChange = std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>& current)>;
  // The one writer of the order: waits for the turn of order changes, then
  // computes the change from `instanceOrder` as it stands, saves it, and
  // only once it is saved sets `instanceOrder` and `orderVersion`. A failed
  // save changes nothing and throws.
  asio::awaitable<void> changeInstanceOrder(OrderChange change);
  // Appends the id when it is neither in the order nor being removed.
  asio::awaitable<void> appendToInstanceOrder(std::string instanceId);
  asio::awaitable<void> removeFromInstanceOrder(std::string instanceId);
  // Engine start: the stored order fitted to the restored instances, saved
  // only when that changed it and `everyInstanceRestored`; memory holds the
  // fit either way.
  asio::awaitable<void> restoreInstanceOrder(bool everyInstanceRestored);
  std::vector<AppInstance> instancesByCreation() const;
  std::shared_ptr<InstanceStateStream> stateStreamFor(const std::string& instanceId);

  // Opens the snapshot store at the base folder of `Dependencies`; a failure
  // is logged and leaves `snapshotStore` as it was.
  asio::awaitable<void> openSnapshotStore();
  // Moves the partial downloads of pulls that no longer run (a killed
  // engine's) out of the content store's ingest/ and removes them in the
  // background; a failure is logged.
  asio::awaitable<void> discardPartialDownloads();
  // Makes `containerManager` exist: the bridge network first when there is
  // none, then the manager. Overlapping calls join the one set-up in flight
  // and share its outcome; after a failure the next call tries again.
  asio::awaitable<void> ensureContainerManager();
  asio::awaitable<void> setUpContainerManager();
  // Makes the container of `params` run and pass its health checks, and
  // returns its handle. From the manager's create on, a failure stops the
  // container and deletes it before the error goes on.
  asio::awaitable<std::shared_ptr<runtime::ContainerHandle>> bootContainer(ContainerBootParams params);
  // Whether a stop of the instance has ended its start-up.
  bool startupCancelled(const std::string& instanceId) const;
  // The stop of the instance's start-up, for what the start awaits (pulls,
  // unpacks, health checks): requested once a stop, removal or the shutdown
  // ended it, and already requested for a start that is no longer listed.
  std::stop_token startupStop(const std::string& instanceId) const;
  // Throws startFailed of the instance when a stop has ended its start-up,
  // and that of a container the start booted once it has ended.
  void checkStartupGoesOn(const std::string& instanceId) const;
  // The start-up's failure once a container it booted has ended: the
  // container's end, unless `failure` already tells of that container.
  std::exception_ptr startupFailure(const std::string& instanceId, std::exception_ptr failure) const;

  // Starts one container of an instance whose start-up is under way: waits
  // for its dependencies' checks, works out its environment, user and
  // limits, pulls its image when the store lacks it and boots it.
  // `portVariables` are "HOST_PORT_<container port>" to the host port;
  // `startedContainers` and `startedEnvironments` are those of earlier levels.
  asio::awaitable<StartedContainer> startContainer(
      ContainerConfig config, std::string instanceId, LoadedTemplate loadedTemplate,
      std::map<std::string, std::string> portVariables,
      std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers,
      std::map<std::string, std::map<std::string, std::string>> startedEnvironments);
  asio::awaitable<void> awaitDependencies(
      const ContainerConfig& config, const std::string& instanceId, const LoadedTemplate& loadedTemplate,
      const std::map<std::string, std::shared_ptr<runtime::ContainerHandle>>& startedContainers,
      const std::map<std::string, std::map<std::string, std::string>>& startedEnvironments);
  // The start's steps. `showsFailure`: a failed start shows the instance in
  // error (a client's start; install and auto-start show their own).
  // `turnHeld`: the caller holds the instance's lifecycle turn (the
  // install's own start, which nobody joins). Any other start registers at
  // once, so later starts join it and a stop or removal ends it, and then
  // waits for its turn, during an install for the install's end.
  asio::awaitable<AppInstance> startInstanceBody(std::string instanceId, bool showsFailure, bool turnHeld = false);
  // Waits for the instance's lifecycle turn unless `turnHeld`, then runs the
  // start unless a stop or removal has ended `outcome` meanwhile.
  asio::awaitable<AppInstance> runStartup(std::string instanceId, std::shared_ptr<SharedOutcome<AppInstance>> outcome,
                                          bool showsFailure, bool turnHeld);
  // The levels, the forwarders, the web address and "instance_running";
  // a failed level tears down what was started before the error goes on.
  asio::awaitable<AppInstance> bringUpContainers(std::string instanceId, LoadedTemplate loadedTemplate);
  struct LevelOutcome;
  // One dependency level: one container inline, several side by side.
  asio::awaitable<LevelOutcome> startLevel(
      std::vector<ContainerConfig> level, std::string instanceId, LoadedTemplate loadedTemplate,
      std::map<std::string, std::string> portVariables,
      std::map<std::string, std::shared_ptr<runtime::ContainerHandle>> startedContainers,
      std::map<std::string, std::map<std::string, std::string>> startedEnvironments);
  // The instance's web address after a start; `current` when the template
  // names no web port or the main container has no address.
  std::optional<std::string> webURLFor(const std::string& instanceId, const LoadedTemplate& loadedTemplate,
                                       const std::vector<ResolvedPort>& resolvedPorts,
                                       std::optional<std::string> current) const;
  asio::awaitable<void> showStartFailure(std::string instanceId, std::exception_ptr failure);
  // Ends the start of the instance that runs or waits for its turn: its
  // next check fails, and later starts no longer join it. Whether there was
  // one.
  bool cancelStartup(const std::string& instanceId);

  // A forwarder of a host port to the container called `containerName`.
  struct ContainerForwarder {
    std::string containerName;
    std::shared_ptr<runtime::ForwarderHandle> handle;
  };
  // The forwarders of every host port of the instance whose container has an
  // address, and a conflict for every port that is not forwarded. A stop of
  // the start ends it between two forwarders, with those started so far.
  struct ForwardedPorts {
    std::vector<ContainerForwarder> forwarders;
    std::vector<PortConflict> conflicts;
  };
  asio::awaitable<ForwardedPorts> startPortForwarders(std::string instanceId);
  // Closes and forgets the instance's forwarders.
  asio::awaitable<void> stopPortForwarders(std::string instanceId);
  // Closes and forgets the forwarders of one container of the instance.
  asio::awaitable<void> stopContainerForwarders(std::string instanceId, std::string containerName);
  asio::awaitable<void> closeForwarders(std::vector<ContainerForwarder> forwarders);
  void noteConflict(const ResolvedPort& port, const std::string& reason, std::vector<PortConflict>& conflicts) const;

  asio::awaitable<AppInstance> stopInstanceBody(std::string instanceId);
  // After a stop that failed: the containers it stopped are `stopped` (their
  // forwarders closed), those `left` run as far as the engine knows (those
  // that had ended `before` it show so), the instance as its containers
  // make it, announced with "stop_failed"; the ends of those left count
  // again.
  asio::awaitable<void> showFailedStop(std::string instanceId, std::map<std::string, ContainerState> before,
                                       std::vector<std::shared_ptr<runtime::ContainerHandle>> stopped,
                                       std::vector<std::shared_ptr<runtime::ContainerHandle>> left,
                                       std::string failure);
  // A copy of the listed instance with `state`.
  AppInstance withState(const std::string& instanceId, InstanceState state) const;
  // The clean-up of a failed start: stops `handles` from the last to the
  // first, deletes every container of the template from the manager and
  // forgets their addresses. Never fails; nothing without handles.
  asio::awaitable<void> tearDownContainers(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                           std::string instanceId, LoadedTemplate loadedTemplate);
  asio::awaitable<void> stopContainer(std::shared_ptr<runtime::ContainerHandle> handle);
  // Stops `handles` from the last to the first; a failure is logged as
  // "Failed to stop container during <during>: ..." and the next is tried.
  asio::awaitable<void> stopEachInReverse(std::vector<std::shared_ptr<runtime::ContainerHandle>> handles,
                                          std::string during);
  // Forgets a container's address and CPU baseline.
  void forgetContainer(const std::string& containerId);
  // Deletes the containers from the manager, each whatever became of the
  // others; answers what stayed, a text each (an id the manager does not
  // know has nothing left), and logs it.
  asio::awaitable<std::vector<std::string>> deleteContainers(std::shared_ptr<runtime::ContainerManager> manager,
                                                             std::vector<std::string> containerIds);
  asio::awaitable<void> removeInstanceBody(std::string instanceId, bool removeData);

  // Statistics. One sample of every container of a running instance that
  // its template names; none when nothing could be measured.
  asio::awaitable<std::optional<InstanceResourceMetrics>> collectStatistics(std::string instanceId);
  // The CPU percentage of the container under `key` since its last reading,
  // which this one replaces.
  double cpuUsagePercentFor(const std::string& key, std::uint64_t usageUsec);
  bool isRunning(const std::string& instanceId) const;
  // Whether the instance runs and `handle` is still one of its recorded
  // containers, and that container has not ended.
  bool runsUnder(const std::string& instanceId, const std::shared_ptr<runtime::ContainerHandle>& handle) const;
  // One cycle of the monitor: a sample of every running instance stored in
  // it, and one "metrics_updated" broadcast when any changed.
  asio::awaitable<void> refreshInstanceMetrics();
  // Starts the statistics monitor once: a cycle at once, then one 2 seconds
  // after the end of each on the clocks of `Dependencies`. It holds the
  // service weakly and ends with it. Call on the strand.
  void startStatisticsMonitor();
  static asio::awaitable<void> monitorStatistics(std::weak_ptr<ContainerService> service,
                                                 std::shared_ptr<ServiceClocks> clocks);

  // The lookup behind `runningContainer`, which never suspends.
  std::shared_ptr<runtime::ContainerHandle> getRunningContainer(const std::string& instanceId,
                                                                const std::string& containerName) const;
  asio::awaitable<ExecResult> execCommandBody(std::string instanceId, std::string containerName,
                                              std::vector<std::string> command, std::stop_token callerGone);

  // Ends of containers that nobody asked for (container_ends). A booted
  // container's init end reaches `noteContainerEnd` on the strand; `signal`
  // (the boot's health-check wait) and the start under way, which booted
  // it, hear of it at once, from the runtime's thread. Holds the service
  // weakly.
  using EndWatch = std::function<void(std::weak_ptr<runtime::ContainerHandle>, const runtime::InitEnd&)>;
  EndWatch endWatchFor(std::string instanceId, std::string name, std::shared_ptr<ContainerEndSignal> signal);
  // Records the end of a recorded container of the instance at the
  // instance's lifecycle turn, unless a stop, removal, restart or shutdown
  // has ended or replaced it by then. An end that `failsStart` (the start
  // that booted the container took it) is recorded at once, the instance in
  // error.
  static asio::awaitable<void> noteContainerEnd(std::weak_ptr<ContainerService> service, std::string instanceId,
                                                std::string name, std::weak_ptr<runtime::ContainerHandle> handle,
                                                runtime::InitEnd end, bool failsStart);
  // Whether an end of one of the instance's containers may count: it is
  // listed, and neither a stop nor a removal of it is under way.
  bool mayCountEnd(const std::string& instanceId) const;
  // Whether the container of the instance's recorded run has ended by itself.
  bool hasEnded(const std::string& instanceId, const std::string& name) const;
  // Whether `handle` is among the instance's recorded containers.
  bool isRecorded(const std::string& instanceId, const std::weak_ptr<runtime::ContainerHandle>& handle) const;
  // The container's state, the instance's state derived from its
  // containers' (`error` when the end `failsStart`), the announcement, the
  // log lines, and the end of the container's forwarders and statistics.
  asio::awaitable<void> recordContainerEnd(std::string instanceId, std::string name, runtime::InitEnd end,
                                           bool failsStart = false);
  // What a start finds left of a run whose containers ended (some or all):
  // the rest is stopped, the forwarders closed and the containers deleted,
  // so the start boots every container afresh.
  asio::awaitable<void> clearEndedRun(std::string instanceId);

  // Sets the container's state in a fresh copy of the instance and announces
  // it; nothing when the instance is gone.
  asio::awaitable<void> announceContainerState(std::string instanceId, std::string name, ContainerState state,
                                               std::string eventType, std::string message);

  // The instance manager's state.
  Logger logger{"software.quorvantic.Mirn", "ContainerService"};
  // The data root and the cache folder, resolved once; `appRoot` is the
  // data root's resolved path.
  const EngineFolders folders;
  std::filesystem::path appRoot;
  std::shared_ptr<runtime::ContentStore> contentStore;
  std::shared_ptr<runtime::ImageStore> imageStore;
  std::shared_ptr<runtime::ContainerManager> containerManager;
  std::map<std::string, AppInstance> instances;
  std::map<std::string, MergedCompose> instanceComposes;
  std::map<std::string, std::vector<std::shared_ptr<runtime::ContainerHandle>>> runningContainers;
  std::map<std::string, std::map<std::string, std::shared_ptr<ContainerLog>>> containerLogs;
  HealthCheckRunner healthCheckRunner;
  std::shared_ptr<SnapshotStore> snapshotStore;
  // Removes what discardPartialDownloads moved aside.
  std::shared_ptr<DiscardedFolders> partialDownloads;
  // The starts past their turn, each with the stop of its image pulls, which a
  // stop, removal or the shutdown requests as it ends the start: a pull that
  // a registry holds up does not hold them up too.
  std::map<std::string, std::stop_source> startingInstances;
  // Per instance id, the ends of the containers its start under way has
  // booted, from the start's entry in `startingInstances` until its end.
  std::map<std::string, std::shared_ptr<StartupEnds>> startupEnds_;
  std::set<std::string> installingInstances;
  // Installs that a stop or the shutdown has ended: they start nothing and
  // end cancelled (or failed, when a step fails on its own), from the stop
  // until the install's end.
  std::set<std::string> stoppedInstalls;
  // Per instance id, the stop of an install's pulls, from the install's
  // registration until its creation begins: a removal or the shutdown
  // requests it, and every pull of the install after that fails at once.
  std::map<std::string, std::stop_source> installPullStops_;
  // Set by the shutdown: no start or install begins any more, and they fail
  // with this text.
  bool shuttingDown_ = false;
  static constexpr const char* kShuttingDown = "The engine is shutting down";
  // Ids of plain creates under way: the id is in use from the create's start.
  std::set<std::string> instancesBeingCreated;
  std::set<std::string> removedInstances;
  std::map<std::string, std::shared_ptr<InstanceStateStream>> stateStreams;
  std::shared_ptr<GlobalStateStream> globalStateStream;
  std::shared_ptr<ConfigurationChangeStream> configurationChangeStream;
  std::unique_ptr<InstanceStore> instanceStore;
  std::unique_ptr<InstanceOrderStore> instanceOrderStore;
  std::vector<std::string> instanceOrder;
  std::uint64_t orderVersion = 0;
  bool isInitialized = false;
  RuntimeStatus runtimeStatus;
  std::shared_ptr<runtime::Network> sharedNetwork;
  std::map<std::string, std::string> containerIPs;
  asio::thread_pool eventLoopGroup{2};
  std::map<std::string, std::vector<ContainerForwarder>> portForwarders;
  InstanceConfiguration instanceConfig;
  std::map<std::string, CpuReading> previousCPUStats;

  // What the fields are built on, and the state of the serialisation.
  Dependencies dependencies_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<runtime::PortForwarding> portForwarding_;
  // Every change of `instanceOrder` takes its turn here.
  TurnQueue orderTurns_;
  // Per instance id, the turns of its edits.
  KeyedTurnQueues editTurns_;
  // Per instance id, its installs, starts, stops and removals, one at a time
  // in the order they came (overlapping starts count as one). An install
  // holds it from before its registration to its final update, its own
  // start included.
  KeyedTurnQueues lifecycleTurns_;
  // The container-manager set-up in flight, if any: others join it.
  std::shared_ptr<SharedOutcome<std::monostate>> managerSetup_;
  // A client's start that a second start joins, and the end of its wait for
  // its turn.
  struct StartInProgress {
    std::shared_ptr<SharedOutcome<AppInstance>> outcome;
    // Set while the start waits for its turn: a stop or removal that ends
    // the start ends that wait at once, so the start's caller hears of it
    // without waiting behind an install's pulls.
    std::shared_ptr<asio::cancellation_signal> turnWait;
  };
  // Per instance id, from the instance's lookup until the start's end or
  // until a stop or removal cancels it.
  std::map<std::string, StartInProgress> startsInProgress;
  // Cancelled when the service goes.
  std::shared_ptr<CancellableTask> statisticsMonitor_;
};

}  // namespace mirn
